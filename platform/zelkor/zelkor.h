/*
 * This header declares the ring file-I/O library: four synchronous file operations for a
 * caller that owns io_uring rings.
 *
 * REQUIRES: `ring` was set up with io_uring_queue_init, without IORING_SETUP_SQPOLL or _IOPOLL,
 * and carries one call at a time (across processes too, for a ring shared over fork(2)) among
 * the calls that may submit to it (zelkor_thread_submits); calls on different rings, and calls
 * that do not submit, may run at once. A descriptor opened on one ring may be written, closed or
 * removed on another, in the descriptor table that it was opened in.
 *
 * Every call:
 *   - does what its system calls would do for the calling thread: in its cwd, under its root and
 *     umask, in its descriptor table, with its credentials and limits;
 *   - waits on nothing but the file system: a buffer is read only as far as it holds bytes now,
 *     and no open waits for a FIFO's other end;
 *   - leaves nothing that holds the buffer's pages once it returns (a registered buffer's pages
 *     are held from its registration to its unregistration: zelkor_register_buffer);
 *   - returns and keeps only descriptors that are 3 or above and close-on-exec, so that a line
 *     that another thread writes to descriptor 2 never reaches a file;
 *   - gives a negative errno for a failure of the ring itself (a submission it took nothing of,
 *     refused or cancelled: -EBUSY, -EACCES, -ECANCELED), never a count;
 *   - keeps what it records of a descriptor for the descriptor table that opened it: the same
 *     number in another table (a thread after unshare(2) CLONE_FILES, a clone(2) child, also one
 *     that shares the thread-local storage of the thread that made it but not a stack inside
 *     that thread's) is another descriptor, and a number that names another file by now is not
 *     the one opened.
 */
#ifndef FILE_OPERATE_PLATFORM_ZELKOR_ZELKOR_H_
#define FILE_OPERATE_PLATFORM_ZELKOR_ZELKOR_H_

#include <stdint.h>

#if defined(__GNUC__)
#define ZELKOR_API __attribute__((visibility("default")))
/* A call that a ring library may leave out: its address is null where the library has none. */
#define ZELKOR_OPTIONAL __attribute__((weak))
#else
#define ZELKOR_API
#define ZELKOR_OPTIONAL
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct io_uring;

/*
 * Opens `path`. Mode "w": write-only and non-blocking, created with mode 0666 (less the umask)
 * or truncated, as fopen "w" does. Mode "r": a path descriptor (O_PATH) for zelkor_remove_sync,
 * which opens nothing (a FIFO or device never makes it wait). `size` (meant as the number
 * of bytes about to be written for "w", the file's current size for "r") is ignored: any value
 * opens the same way, and none fails the call.
 * Returns the descriptor, or a negative errno:
 *   -EINVAL   a null argument, or a mode other than "w" and "r";
 *   -ENXIO    "w" on a FIFO without a reader, or on a socket;
 *   -ESPIPE   "w" on a FIFO with a reader (closed again: its reader sees the end, not a byte);
 *   or the errno of open(2).
 * A device (/dev/null) is opened as a file is.
 */
ZELKOR_API int32_t zelkor_open_sync(struct io_uring* ring, const char* path, uint64_t size,
                                    const char* mode);

/*
 * Writes the first `count` bytes of the buffer behind `bufferFd` (a memfd, file, dma-buf, pipe,
 * socket or any readable descriptor) to the start of `fd`, going on after short transfers, never
 * past `count`. The buffer is read from its start; the caller's file offset and status flags of
 * `bufferFd` are left as they were. A buffer that holds fewer bytes right now (it ended, or its
 * writer is behind) gives a short result at once. A pipe or socket at `fd` gets copies of the
 * bytes, never references to the buffer's pages.
 * Returns the number of bytes written, or a negative errno when none could be:
 *   -EINVAL   a null ring, or `count` above INT32_MAX (the result could not carry it);
 *   -EFBIG    `fd` is at the caller's RLIMIT_FSIZE already;
 *   or the errno of the failing read, write, splice or sendfile.
 * At RLIMIT_FSIZE the file holds exactly the bytes below the limit. A step made as the system
 * call then raises SIGXFSZ, as write(2) does; a step on the ring does not.
 */
ZELKOR_API int32_t zelkor_write_sync(struct io_uring* ring, int32_t fd, uint32_t count,
                                     int32_t bufferFd);

/*
 * Closes a descriptor that zelkor_open_sync returned.
 * Returns 0, or a negative errno (-EINVAL for a null ring, else that of close(2)).
 * The descriptor is released either way, even where the ring refuses the close or is null.
 */
ZELKOR_API int32_t zelkor_close_sync(struct io_uring* ring, int32_t fd);

/*
 * Removes the name that `fd` was opened under, as remove(3) does (a final symbolic link is
 * removed itself, not its target; an empty directory is removed), while that name names the file
 * that `fd` has open, then releases `fd` whether or not the removal succeeded.
 * Returns 0, or a negative errno: that of the removal, or of the close when only that failed;
 * -EINVAL for a null ring (`fd` is released, nothing is removed); -EBADF, leaving `fd` alone and
 * removing nothing, when `fd` did not come from zelkor_open_sync in this descriptor table, or its
 * name is gone or names another file now than the one `fd` has open (so the number may have been
 * closed and reused behind the library's back). (A descriptor opened by a thread that has exited
 * since, in a table of its own that another thread still holds, may be taken for one that did not
 * come from zelkor_open_sync.)
 */
ZELKOR_API int32_t zelkor_remove_sync(struct io_uring* ring, int32_t fd);

/*
 * Whether the calls that the calling thread makes now may submit requests to the rings they are
 * given: 1 if they may, 0 if each of them makes its steps as the system calls and leaves its ring
 * alone (such calls need not be kept one at a time on a ring). Once 0 for a thread, it stays 0.
 * Optional: a caller that finds a ring library without it (its address is null) takes every
 * call to submit.
 */
ZELKOR_API ZELKOR_OPTIONAL int zelkor_thread_submits(void);

/*
 * Registers the buffer behind `bufferFd` (a memfd, file or dma-buf that maps), as a pool that
 * reuses its buffers registers each once: the buffer is mapped read-only and shared, its pages
 * populated, and the mapping is held until zelkor_unregister_buffer or the end of the process. A
 * zelkor_write_sync from it then first checks, with one fstat(2), that `bufferFd` still names the
 * registered file and that the file and the mapping hold `count` bytes, and writes from the
 * mapping (a dma-buf's between DMA_BUF_SYNC_START and _END, with DMA_BUF_SYNC_READ); otherwise,
 * a number closed and reused for another buffer or a buffer shrunk since, it takes the route of
 * an unregistered buffer. A buffer truncated during such a write gives a short result or -EFAULT,
 * never a signal. A descriptor number registered for another file before (it was closed and
 * reused) is registered anew, its old mapping released. At most 64 buffers at once.
 * Returns 0, or a negative errno:
 *   -EBADF    `bufferFd` is not open;
 *   -ENODEV   a pipe, socket or anything else that does not map;
 *   -EINVAL   the buffer holds no bytes;
 *   -EEXIST   `bufferFd` is registered for this file already;
 *   -ENOSPC   64 buffers are registered;
 *   or the errno of mmap(2) (-EACCES for a descriptor not open for reading) or of the sync.
 * Safe on any thread. A fork(2) child inherits the registrations with the mappings, as its own:
 * its unregistrations leave the parent's alone.
 * Optional: a caller that finds a ring library without it writes every buffer as unregistered.
 */
ZELKOR_API ZELKOR_OPTIONAL int32_t zelkor_register_buffer(int32_t bufferFd);

/*
 * Unregisters `bufferFd` (the entry of that number, whatever it names now): waits until the
 * writes from its mapping that have begun are done, then releases the mapping. Unregister before
 * closing the descriptor; a registered descriptor that is closed keeps its mapping (and the
 * buffer's pages) until it is unregistered or its number registered again.
 * Returns 0, or -ENOENT when `bufferFd` is not registered.
 * Optional, as zelkor_register_buffer.
 */
ZELKOR_API ZELKOR_OPTIONAL int32_t zelkor_unregister_buffer(int32_t bufferFd);

#ifdef __cplusplus
}
#endif

#endif /* FILE_OPERATE_PLATFORM_ZELKOR_ZELKOR_H_ */
