// An owner for a descriptor.
#ifndef FILE_OPERATE_PLATFORM_SYSIO_SCOPED_FD_H_
#define FILE_OPERATE_PLATFORM_SYSIO_SCOPED_FD_H_

#include <unistd.h>

namespace sysio {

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

#endif  // FILE_OPERATE_PLATFORM_SYSIO_SCOPED_FD_H_
