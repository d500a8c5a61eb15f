// Small descriptor helpers shared by the ring file-I/O library, the log facility and the service:
// the one loop that moves bytes with repeated system calls, the move of a descriptor off the
// standard ones, and an owner for a descriptor.
#ifndef FILE_OPERATE_PLATFORM_SYS_IO_H_
#define FILE_OPERATE_PLATFORM_SYS_IO_H_

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace sysio {

// Outcome of a transfer: the bytes moved and the errno that stopped it (0 when it reached the
// length, or when a call moved nothing: the end of what there was).
struct Moved {
  uint64_t bytes = 0;
  int error = 0;
};

// Repeats `step(left, done)` until `len` bytes are moved: each call makes one system call that
// moves up to `left` bytes (what is still to move) and returns its result, `done` being the
// bytes moved before it. EINTR is retried; the first call that moves nothing stops the loop,
// keeping its errno.
template <typename Step>
Moved MoveAll(uint64_t len, Step step) {
  Moved moved;
  while (moved.bytes < len) {
    const ssize_t n = step(len - moved.bytes, moved.bytes);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      moved.error = n < 0 ? errno : 0;
      break;
    }
    moved.bytes += static_cast<uint64_t>(n);
  }
  return moved;
}

// The lowest descriptor the library keeps: 0, 1 and 2 belong to the host, which may have closed
// them and may open them again (a line for standard error must never land in a file).
constexpr int kFirstOwnFd = 3;

// Returns `fd` when it is negative or kFirstOwnFd or above. Otherwise moves it there: returns a
// close-on-exec duplicate at kFirstOwnFd or above and closes `fd`; when no duplicate can be made,
// closes `fd` and returns -1 with errno set.
inline int MoveAboveStdio(int fd) {
  if (fd < 0 || fd >= kFirstOwnFd) {
    return fd;
  }
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstOwnFd);
  const int savedErrno = errno;
  ::close(fd);
  errno = savedErrno;
  return moved;
}

// Owns a descriptor: closes it when it goes (close is never retried; after EINTR the descriptor
// is gone too).
class ScopedFd {
 public:
  explicit ScopedFd(int fd = -1) : fd_(fd) {}
  ~ScopedFd() { Reset(); }
  ScopedFd(ScopedFd&& other) noexcept : fd_(other.Release()) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;

  int get() const { return fd_; }
  // Hands the descriptor over to the caller, who closes it.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = -1;
  }

 private:
  int fd_;
};

}  // namespace sysio

#endif  // FILE_OPERATE_PLATFORM_SYS_IO_H_
