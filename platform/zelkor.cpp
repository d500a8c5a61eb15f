// The four calls of the ring file-I/O library. Which step runs on the ring and which as the
// plain system call is set out, with the figures behind it, in zelkor.h.
#include "zelkor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "zelkor_buffer.h"
#include "zelkor_names.h"

namespace {

int OpenAt(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(AT_FDCWD, path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? -errno : fd;
}

// close(2), never retried: the descriptor is gone after EINTR too.
int Close(int fd) { return ::close(fd) == 0 ? 0 : -errno; }

int UnlinkAt(const char* path, int flags) {
  return ::unlinkat(AT_FDCWD, path, flags) == 0 ? 0 : -errno;
}

// Moves a descriptor that landed on 0 (standard input was closed) above it: callers count 0
// as failure.
int AvoidZero(int fd) {
  if (fd != 0) {
    return fd;
  }
  const int moved = ::fcntl(0, F_DUPFD_CLOEXEC, 1);
  const int savedErrno = errno;
  ::close(0);
  return moved < 0 ? -savedErrno : moved;
}

// The creating, truncating open for "w". O_NONBLOCK keeps a FIFO at the path from waiting for
// a reader (the open fails with ENXIO) and, when it has one, makes the writes to it return
// short instead of waiting for the reader to drain it.
int OpenForWrite(const char* path) {
  return OpenAt(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
}

}  // namespace

extern "C" {

int32_t zelkor_open_sync(io_uring* ring, const char* path, uint64_t /*size*/, const char* mode) {
  if (ring == nullptr || path == nullptr || mode == nullptr) {
    return -EINVAL;
  }
  int fd;
  if (std::strcmp(mode, "w") == 0) {
    fd = OpenForWrite(path);
  } else if (std::strcmp(mode, "r") == 0) {
    // Only a name to remove later: a path descriptor, which opens nothing (no FIFO waits for
    // a writer, no device is woken).
    fd = OpenAt(path, O_PATH | O_CLOEXEC, 0);
  } else {
    return -EINVAL;
  }
  fd = AvoidZero(fd);
  if (fd < 0) {
    return fd;
  }
  zelkor::PutName(fd, path);
  return fd;
}

int32_t zelkor_write_sync(io_uring* ring, int32_t fd, uint32_t count, int32_t bufferFd) {
  if (ring == nullptr || count > static_cast<uint32_t>(INT32_MAX)) {
    return -EINVAL;
  }
  if (count == 0) {
    return 0;
  }
  return zelkor::CopyBuffer(ring, fd, count, bufferFd, zelkor::FirstWrite(fd));
}

int32_t zelkor_close_sync(io_uring* ring, int32_t fd) {
  if (ring == nullptr) {
    return -EINVAL;
  }
  zelkor::TakeName(fd, nullptr);  // Before the close: afterwards the number may be reused.
  return Close(fd);
}

int32_t zelkor_remove_sync(io_uring* ring, int32_t fd) {
  if (ring == nullptr) {
    return -EINVAL;
  }
  std::string path;
  if (!zelkor::TakeName(fd, &path)) {
    return -EBADF;
  }
  int ret = UnlinkAt(path.c_str(), 0);
  if (ret == -EISDIR) {
    ret = UnlinkAt(path.c_str(), AT_REMOVEDIR);  // remove(3) removes directories too.
  }
  const int closed = Close(fd);
  return ret != 0 ? ret : closed;
}

}  // extern "C"
