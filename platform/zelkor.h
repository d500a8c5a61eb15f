/*
 * Ring file-I/O library: synchronous file operations for a caller that owns io_uring rings.
 *
 * Each call runs one file operation to completion and returns its result. A ring must have been
 * set up with io_uring_queue_init and must not be used by two calls at once; calls on different
 * rings may run on different threads at the same time. A descriptor opened on one ring may be
 * written, closed or removed on another.
 *
 * Where each step runs. Every step runs where it is fastest on this kernel (6.18, x86-64; ext4
 * on the disk and tmpfs), measured in one run of the benchmark suite (tools/bench.sh, the Step/
 * rows: median per call, one-entry ring without flags against the plain call, disk / tmpfs):
 *
 *   step                                   on the ring       direct
 *   open, creating and truncating ("w")    52.5 / 42.3 us    12.2 / 6.4 us
 *   open of a path descriptor ("r")         4.0 / 4.6 us      2.9 / 3.3 us
 *   4 KiB buffered write                   50.7 / 55.3 us     1.9 / 1.5 us
 *   16 MiB write from a populated mapping   5.50 / 11.6 ms    4.47 / 7.77 ms
 *   16 MiB splice in and out (1 MiB pipe)  10.4 / 18.0 ms    7.48 / 9.71 ms
 *   close of a file just written            4.6 / 3.0 us      2.1 / 1.6 us
 *   close of a path descriptor              2.9 / 3.0 us      1.3 / 1.4 us
 *   unlink                                 79.5 / 63.5 us    13.0 / 10.1 us
 *
 * The kernel hands a creating or truncating open, a buffered write, a splice and an unlink to an
 * io_uring worker thread; the others run inline but still cost more than the system call. So
 * on this kernel every step below is the plain system call, and no call submits anything to
 * `ring`: a call works the same on a ring whose submissions fail. The ring still names the
 * caller's serialised context (the write keeps one pipe pair per ring).
 *
 * No call waits on anything but the file system: a buffer is only read as far as it holds bytes
 * now, and a FIFO never makes an open wait for its other end.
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
 * descriptor is non-blocking: a FIFO without a reader fails the open with -ENXIO, and one with a
 * reader takes only what fits without waiting. Mode "r", used before zelkor_remove_sync, opens a
 * path descriptor (O_PATH): the file itself is not opened, so a FIFO or device never makes the
 * call wait; `size` is the file's current size. Any other mode fails with -EINVAL.
 * The descriptor is close-on-exec and never 0.
 * Steps: openat(2), direct (the ring hands a creating open to a worker: 52.5 / 42.3 us against
 * 12.2 / 6.4 us; a path open costs 4.0 / 4.6 us on the ring against 2.9 / 3.3 us).
 * Returns the descriptor (> 0), or a negative errno.
 */
ZELKOR_API int32_t zelkor_open_sync(struct io_uring* ring, const char* path, uint64_t size,
                                    const char* mode);

/*
 * Writes the first `count` bytes of the buffer behind `bufferFd` to the start of the file `fd`,
 * going on after short transfers; never more than `count`. The bytes are read from `bufferFd`
 * alone, by kind:
 *   - a memfd or file, from its start: up to 64 KiB with one sendfile(2), above that spliced
 *     through a pipe pair kept for `ring` (1 MiB per round, empty again when the call returns);
 *     its pages are never mapped. Same run, ratio to open/write(2)/close from the caller's
 *     address at 16 MiB, disk / tmpfs: splice pair 0.96 / 0.77, sendfile 0.79 / 0.64, write(2)
 *     from a mapping made with MAP_POPULATE 0.70 / 0.84 (probe), the same on the ring lower still;
 *   - a pipe: spliced straight to `fd`, as many bytes as it holds now;
 *   - a descriptor that maps but cannot be read or spliced (a dma-buf): write(2) from a
 *     read-only mapping of its first bytes;
 *   - anything else (a socket, an eventfd, a device): reads that never wait (RWF_NOWAIT, or a
 *     poll that finds bytes first), through a bounce buffer of up to 1 MiB.
 * A buffer that holds fewer bytes than `count` right now (it ended, or its writer has not
 * written the rest yet) gives a short result at once. The caller's file status flags of
 * `bufferFd` are left as they were. Nothing that holds the buffer's memory outlives the call.
 * Steps: all direct (a 4 KiB buffered write costs 50.7 / 55.3 us on the ring against 1.9 / 1.5
 * us; splices and large writes are slower there too, see above).
 * Returns the number of bytes written, or a negative errno when none could be. A `count` above
 * INT32_MAX fails with -EINVAL, since the result could not carry it.
 */
ZELKOR_API int32_t zelkor_write_sync(struct io_uring* ring, int32_t fd, uint32_t count,
                                     int32_t bufferFd);

/*
 * Closes a descriptor that zelkor_open_sync returned.
 * Steps: close(2), direct (4.6 / 3.0 us on the ring against 2.1 / 1.6 us).
 * Returns 0, or a negative errno. The descriptor is released either way.
 */
ZELKOR_API int32_t zelkor_close_sync(struct io_uring* ring, int32_t fd);

/*
 * Removes the name that `fd` was opened under, as remove(3) does (a final symbolic link is
 * removed itself, not its target), then closes `fd` whether or not the removal succeeded.
 * Steps: unlinkat(2) and close(2), direct (the ring hands an unlink to a worker: 79.5 / 63.5 us
 * against 13.0 / 10.1 us).
 * Returns 0, or a negative errno of the removal (or of the close, when only that failed);
 * -EBADF when `fd` did not come from zelkor_open_sync (it is then left alone).
 */
ZELKOR_API int32_t zelkor_remove_sync(struct io_uring* ring, int32_t fd);

#ifdef __cplusplus
}
#endif

#endif /* FILE_OPERATE_PLATFORM_ZELKOR_H_ */
