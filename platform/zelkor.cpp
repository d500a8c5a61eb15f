// The four calls of the ring file-I/O library. Which step runs on the ring and which as the
// plain system call is set out, with the figures behind it, in zelkor.h.
#include "zelkor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "zelkor_buffer.h"
#include "zelkor_names.h"
#include "zelkor_ring.h"

namespace {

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

// The creating, truncating open for "w". O_NONBLOCK keeps a FIFO from waiting for a reader;
// a FIFO that has one is refused too, as are sockets: neither is a file to hold a buffer.
int OpenForWrite(const char* path) {
  const int fd =
      zelkor::DirectOpenAt(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) {
    return fd;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int savedErrno = errno;
    ::close(fd);
    return -savedErrno;
  }
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
    ::close(fd);
    return -ENXIO;
  }
  return fd;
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
    // a writer, no device is woken), and whose lookup the ring does inline.
    fd = zelkor::RingOpenAt(ring, path, O_PATH | O_CLOEXEC, 0);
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
  return zelkor::CopyBuffer(ring, fd, count, bufferFd);
}

int32_t zelkor_close_sync(io_uring* ring, int32_t fd) {
  if (ring == nullptr) {
    return -EINVAL;
  }
  zelkor::TakeName(fd, nullptr);  // Before the close: afterwards the number may be reused.
  return zelkor::DirectClose(fd);
}

int32_t zelkor_remove_sync(io_uring* ring, int32_t fd) {
  if (ring == nullptr) {
    return -EINVAL;
  }
  std::string path;
  if (!zelkor::TakeName(fd, &path)) {
    return -EBADF;
  }
  int ret = ::unlinkat(AT_FDCWD, path.c_str(), 0) == 0 ? 0 : -errno;
  if (ret == -EISDIR) {
    // remove(3) removes directories too.
    ret = ::unlinkat(AT_FDCWD, path.c_str(), AT_REMOVEDIR) == 0 ? 0 : -errno;
  }
  const int closed = zelkor::DirectClose(fd);
  return ret != 0 ? ret : closed;
}

}  // extern "C"
