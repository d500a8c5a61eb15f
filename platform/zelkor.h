/*
 * Ring file-I/O library: synchronous file operations for a caller that owns io_uring rings.
 *
 * Each call runs one file operation to completion and returns its result. A ring must have been
 * set up with io_uring_queue_init and must not be used by two calls at once; calls on different
 * rings may run on different threads at the same time. A descriptor opened on one ring may be
 * written, closed or removed on another.
 *
 * Where each step runs. Every step runs where it is fastest on this kernel (6.18, x86-64; ext4
 * on the disk, tmpfs), measured in one run of the benchmark suite (tools/bench.sh, its Step/
 * rows, run of 2026-12-22 19:41 UTC: median per call, one-entry ring without flags against the
 * plain system call, disk / tmpfs):
 *
 *   step                                    on the ring        direct
 *   open, creating and truncating ("w")     38.9 / 29.9 us     12.0 / 6.6 us
 *   open of a path descriptor ("r")          3.3 / 3.2 us       2.5 / 2.5 us
 *   4 KiB buffered write                    26.1 / 24.5 us      1.8 / 1.5 us
 *   16 MiB write from an address mapped     8.10 / 10.80 ms    5.09 / 9.51 ms
 *   16 MiB memfd: mmap(MAP_POPULATE)+write  9.53 / 12.69 ms    7.33 / 10.11 ms
 *   16 MiB memfd: splice in and out          8.57 / 13.48 ms    7.23 / 9.59 ms
 *   close of a file just written             2.7 / 2.3 us       1.7 / 1.3 us
 *   close of a path descriptor               2.4 / 2.1 us       1.1 / 1.1 us
 *   unlink                                  35.6 / 31.2 us     12.6 / 7.6 us
 *
 * The kernel hands a creating or truncating open, a buffered write, a splice and an unlink to an
 * io_uring worker thread; the others run inline but still cost more than the system call. So
 * on this kernel every step below is the plain system call, and no call submits anything to
 * `ring`: a call works the same on a ring whose submissions fail. The ring still names the
 * caller's serialised context: a write of more than 64 KiB from a file splices through a pipe
 * pair kept for its ring, since making one per call costs 10.9 / 10.8 us. Up to 8 pairs are
 * kept, one per ring, the oldest given up when a ninth ring needs one. A kept pair is reused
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
 * Steps: openat(2), direct (the ring hands a creating open to a worker: 38.9 / 29.9 us against
 * 12.0 / 6.6 us; a path open costs 3.3 / 3.2 us on the ring against 2.5 / 2.5 us); for "w" then
 * fcntl(F_GETPIPE_SZ), which only a pipe answers (half the cost of fstat(2), which made a 4 KiB
 * write 7-10 % slower).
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
 *     its pages are never mapped. Same run, whole write (open, write, close) against
 *     open/write(2)/close from the caller's address, disk / tmpfs, fresh names: at 4 KiB
 *     sendfile 0.94 / 0.93 and the splice pair 0.90 / 0.84; at 64 KiB 0.95 / 0.87 and
 *     0.90 / 0.85; at 16 MiB 0.65 / 0.85 and 0.72 / 0.86. A populated mapping written with
 *     write(2) is no faster than the splice pair (the table above), and costs the mapping;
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
 * Steps: all direct (a 4 KiB buffered write costs 26.1 / 24.5 us on the ring against 1.8 / 1.5
 * us; splices and large writes are slower there too, see above).
 * Returns the number of bytes written, or a negative errno when none could be. A `count` above
 * INT32_MAX fails with -EINVAL, since the result could not carry it.
 */
ZELKOR_API int32_t zelkor_write_sync(struct io_uring* ring, int32_t fd, uint32_t count,
                                     int32_t bufferFd);

/*
 * Closes a descriptor that zelkor_open_sync returned.
 * Steps: close(2), direct (2.7 / 2.3 us on the ring against 1.7 / 1.3 us).
 * Returns 0, or a negative errno. The descriptor is released either way.
 */
ZELKOR_API int32_t zelkor_close_sync(struct io_uring* ring, int32_t fd);

/*
 * Removes the name that `fd` was opened under, as remove(3) does (a final symbolic link is
 * removed itself, not its target), then closes `fd` whether or not the removal succeeded.
 * Steps: unlinkat(2) and close(2), direct (the ring hands an unlink to a worker: 35.6 / 31.2 us
 * against 12.6 / 7.6 us; a path descriptor closes in 2.4 / 2.1 us there against 1.1 / 1.1 us).
 * Returns 0, or a negative errno of the removal (or of the close, when only that failed);
 * -EBADF when `fd` did not come from zelkor_open_sync (it is then left alone).
 */
ZELKOR_API int32_t zelkor_remove_sync(struct io_uring* ring, int32_t fd);

#ifdef __cplusplus
}
#endif

#endif /* FILE_OPERATE_PLATFORM_ZELKOR_H_ */
