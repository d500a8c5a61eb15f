// The ring side of the ring file-I/O library: one request at a time on a caller's ring, and the
// plain system call in its place where this kernel lacks the ring operation.
#ifndef FILE_OPERATE_PLATFORM_ZELKOR_RING_H_
#define FILE_OPERATE_PLATFORM_ZELKOR_RING_H_

#include <sys/types.h>

struct io_uring;

namespace zelkor {

// openat(AT_FDCWD, path, flags, mode) as one request on `ring`, or as the system call when the
// kernel has no ring openat. Returns the descriptor or a negative errno; EINTR is retried.
int RingOpenAt(io_uring* ring, const char* path, int flags, mode_t mode);

// The same open as the plain system call, for the steps that the ring makes slower.
int DirectOpenAt(const char* path, int flags, mode_t mode);

// close(2); 0 or a negative errno. Never retried: the descriptor is gone after EINTR too.
int DirectClose(int fd);

}  // namespace zelkor

#endif  // FILE_OPERATE_PLATFORM_ZELKOR_RING_H_
