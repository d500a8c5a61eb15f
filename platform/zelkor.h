/*
 * Ring file-I/O library: synchronous file operations for a caller that owns io_uring rings.
 *
 * Each call runs one file operation to completion and returns its result. A ring must have been
 * set up with io_uring_queue_init and must not be used by two calls at once; calls on different
 * rings may run on different threads at the same time. A descriptor opened on one ring may be
 * written, closed or removed on another.
 *
 * Where each step runs. Each open, transfer, close and removal of the calls below is a step
 * that runs either as one submission on `ring` (IORING_OP_OPENAT, _SPLICE, _WRITE, _READ,
 * _CLOSE, _UNLINKAT), waited for to its own completion, or as the plain system call; one route
 * table in the library chooses per step, file system and size (platform/zelkor_step_table.cpp,
 * which names the measured figure behind each choice; the figures are in docs/performance.md
 * and bench/results/). The default build puts every step on the system call, where it measured
 * faster on every file system and size; a build with FILE_OPERATE_RING_STEPS=ON puts every step
 * on the ring. sendfile(2) has no ring form: where the splices run on the ring, a write of up to
 * 64 KiB from a file takes the pipe pair as a larger one does, so that every byte moves through
 * a submission. What a descriptor is and where it stands (fstat, FIONREAD, lseek, fcntl, poll),
 * making a pipe and moving a descriptor off 0-2 are always system calls. A step that the kernel
 * lacks (its opcodes are probed once per process) runs as the system call. On the ring a step
 * keeps its system call's semantics, and every rule below holds on either route; a submission
 * that the ring refuses fails the step with that errno and leaves nothing queued (a close is
 * then made with close(2)), and the ring stays usable after any failure of a request on it.
 * A ring shared over fork(2) shares its queues but not liburing's record of them: when another
 * process has submitted to it meanwhile, a call first brings that record up to the kernel's head,
 * so the ring stays usable in each process (one ring must still never carry two calls at once,
 * across processes too).
 *
 * The ring also names the caller's serialised context: a write of more than 64 KiB from a file
 * splices through a pipe pair kept for its ring. Up to 8 pairs are kept, one per ring, the oldest
 * given up when a ninth ring needs one. A kept pair is reused
 * only when it is empty (FIONREAD) and its ring is still up: the same process, the ring's
 * descriptor still open on the same io_uring file, its mapping still mapped; every time a pair
 * is taken, the pairs of rings that are gone are closed. What remains: a pair of a ring that
 * went away stays open until the next large write of any ring in the process, and on a kernel
 * that gives every ring the same inode, a ring set up in the record, descriptor and mapping of
 * one that is gone takes that ring's empty pair over.
 *
 * No call waits on anything but the file system: a buffer is only read as far as it holds bytes
 * now, and a FIFO never makes an open wait for its other end.
 *
 * Descriptors 0, 1 and 2 are the caller's, even when it has closed them: every descriptor that
 * the library returns or keeps (an open's, each end of a pipe pair) is 3 or above and
 * close-on-exec, so that a line that another thread writes to descriptor 2 never reaches a file.
 * A pipe pair is made while read-only placeholders hold whichever of 0-2 are free, and so is
 * every open once one of them has been seen free in the process. Before that an open costs
 * nothing more; one that lands lower after all is closed at once and made again with the
 * placeholders, truncating away what was written through it meanwhile. What remains, that first
 * time only: a device or the reader of a FIFO opened then may get such a line, and a write to
 * that descriptor already under way when it is closed may still reach the file.
 *
 * Destinations that are not regular files. A pipe or socket would keep references to pages
 * spliced or sent into it (the buffer's own, which the caller fills anew once the call has
 * returned), and takes only part of a large write. So zelkor_open_sync refuses a FIFO for
 * writing (-ESPIPE; a socket cannot be opened at all, -ENXIO), and zelkor_write_sync gives a
 * pipe or socket whose descriptor the caller hands in only copies of the bytes, never a splice
 * or sendfile. A device (such as /dev/null) is accepted and written as a file is: a splice or
 * sendfile into anything but a pipe or socket hands the bytes over within the call.
 */
#ifndef FILE_OPERATE_PLATFORM_ZELKOR_H_
#define FILE_OPERATE_PLATFORM_ZELKOR_H_

#include <stdint.h>

#if defined(__GNUC__)
#define ZELKOR_API __attribute__((visibility("default")))
#else
#define ZELKOR_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct io_uring;

/*
 * Opens `path`. Mode "w" opens write-only, creating the file with mode 0666 (before the umask)
 * or truncating it, as fopen "w" does; `size` is the number of bytes about to be written. The
 * open never waits: a FIFO without a reader fails it with -ENXIO, and a FIFO with a reader is
 * closed again and refused with -ESPIPE (its reader sees the end, without a byte). A device is
 * opened non-blocking: it takes what it can take now. Mode "r", used before zelkor_remove_sync,
 * opens a path descriptor (O_PATH): the file itself is not opened, so a FIFO or device never
 * makes the call wait; `size` is the file's current size. Any other mode fails with -EINVAL.
 * The descriptor is close-on-exec and 3 or above.
 * Steps: the open (ring or direct, by the table); for "w" then fcntl(F_GETPIPE_SZ) (direct),
 * which only a pipe answers.
 * Returns the descriptor (3 or above), or a negative errno.
 */
ZELKOR_API int32_t zelkor_open_sync(struct io_uring* ring, const char* path, uint64_t size,
                                    const char* mode);

/*
 * Writes the first `count` bytes of the buffer behind `bufferFd` to the start of the file `fd`,
 * going on after short transfers; never more than `count`. Into a file the bytes are read from
 * `bufferFd` alone, by kind:
 *   - a memfd or file, from its start: up to 64 KiB with one sendfile(2), above that spliced
 *     through a pipe pair kept for `ring` (1 MiB per round, empty again when the call returns);
 *     where the table puts the splices on the ring, every size takes the pipe pair. Its pages
 *     are never mapped;
 *   - a pipe: spliced straight to `fd`, as many bytes as it holds now;
 *   - a descriptor that maps but cannot be read or spliced (a dma-buf): write(2) from a
 *     read-only mapping of its first bytes;
 *   - anything else (a socket, an eventfd, a terminal, a device, a /proc file): reads that
 *     never wait (RWF_NOWAIT, or a poll that finds bytes first), through a bounce buffer of
 *     64 KiB; at offsets from 0 where the descriptor has them, otherwise at its position.
 * A device at `fd` is written the same way. Into a pipe or socket of the caller's only copies
 * go: a file or memfd is read with pread(2) from its start into the bounce buffer and written
 * from there, a descriptor that only maps is written from its mapping, the rest as above. A
 * descriptor from zelkor_open_sync is never a pipe; one from elsewhere costs one fstat(2).
 * A buffer that holds fewer bytes than `count` right now (it ended, or its writer has not
 * written the rest yet) gives a short result at once. The caller's file offset and status flags
 * of `bufferFd` are left as they were. Nothing that holds the buffer's memory outlives the call.
 * Steps: the splices, writes and reads (ring or direct, by the table); sendfile(2), fstat(2),
 * FIONREAD, lseek(2), poll(2), mmap(2) and pipe2(2) (direct).
 * Returns the number of bytes written, or a negative errno when none could be. A `count` above
 * INT32_MAX fails with -EINVAL, since the result could not carry it.
 */
ZELKOR_API int32_t zelkor_write_sync(struct io_uring* ring, int32_t fd, uint32_t count,
                                     int32_t bufferFd);

/*
 * Closes a descriptor that zelkor_open_sync returned.
 * Steps: the close (ring or direct, by the table).
 * Returns 0, or a negative errno. The descriptor is released either way.
 */
ZELKOR_API int32_t zelkor_close_sync(struct io_uring* ring, int32_t fd);

/*
 * Removes the name that `fd` was opened under, as remove(3) does (a final symbolic link is
 * removed itself, not its target), then closes `fd` whether or not the removal succeeded.
 * Steps: the unlink, once more with AT_REMOVEDIR for a directory, then the close (each ring or
 * direct, by the table).
 * Returns 0, or a negative errno of the removal (or of the close, when only that failed);
 * -EBADF when `fd` did not come from zelkor_open_sync (it is then left alone).
 */
ZELKOR_API int32_t zelkor_remove_sync(struct io_uring* ring, int32_t fd);

#ifdef __cplusplus
}
#endif

#endif /* FILE_OPERATE_PLATFORM_ZELKOR_H_ */
