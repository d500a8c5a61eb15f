/*
 * Ring file-I/O library: synchronous file operations run on a caller's io_uring ring.
 *
 * Each call submits its work on `ring`, waits for it to complete and returns the result. A ring
 * must have been set up with io_uring_queue_init and must not be used by two calls at once;
 * calls on different rings may run on different threads at the same time. A descriptor opened
 * on one ring may be written, closed or removed on another.
 *
 * Where the kernel lacks one of the ring operations used here, the same work is done with the
 * plain system call, with the same results.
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
 * or truncating it, as fopen "w" does; `size` is the number of bytes about to be written. Mode
 * "r" opens read-only; `size` is the file's current size. Any other mode fails with -EINVAL.
 * The descriptor is close-on-exec and never 0.
 * Returns the descriptor (> 0), or a negative errno.
 */
ZELKOR_API int32_t zelkor_open_sync(struct io_uring* ring, const char* path, uint64_t size,
                                    const char* mode);

/*
 * Writes the first `count` bytes of the file behind `bufferFd` to the start of the file `fd`,
 * going on after short transfers. A buffer that ends before `count` bytes, or that cannot be
 * read, gives a short result.
 * Returns the number of bytes written, or a negative errno when none could be. A `count` above
 * INT32_MAX fails with -EINVAL, since the result could not carry it.
 */
ZELKOR_API int32_t zelkor_write_sync(struct io_uring* ring, int32_t fd, uint32_t count,
                                     int32_t bufferFd);

/*
 * Closes a descriptor that zelkor_open_sync returned.
 * Returns 0, or a negative errno. The descriptor is released either way.
 */
ZELKOR_API int32_t zelkor_close_sync(struct io_uring* ring, int32_t fd);

/*
 * Removes the name that `fd` was opened under, as remove(3) does (a final symbolic link is
 * removed itself, not its target), then closes `fd` whether or not the removal succeeded.
 * Returns 0, or a negative errno of the removal (or of the close, when only that failed);
 * -EBADF when `fd` did not come from zelkor_open_sync (it is then left alone).
 */
ZELKOR_API int32_t zelkor_remove_sync(struct io_uring* ring, int32_t fd);

#ifdef __cplusplus
}
#endif

#endif /* FILE_OPERATE_PLATFORM_ZELKOR_H_ */
