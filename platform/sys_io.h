// Small descriptor helpers shared by the ring file-I/O library, the log facility and the service:
// the one loop that moves bytes with repeated system calls, keeping the library's descriptors off
// the standard ones, and an owner for a descriptor.
#ifndef FILE_OPERATE_PLATFORM_SYS_IO_H_
#define FILE_OPERATE_PLATFORM_SYS_IO_H_

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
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

// Descriptors 0, 1 and 2 are the host's. It may have closed them, and its threads may write to
// them at any moment (a log line to 2). A descriptor made while one of them is free lands there,
// takes those bytes, and hands them to whatever it was made for; so every descriptor that the
// library keeps is at kFirstOwnFd or above.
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

// Whether one of 0-2 has been found free in this process. Until then a descriptor is made as it
// is, at no cost; from then on, the host being one that closes its standard descriptors, every
// descriptor is made while placeholders hold the free ones.
inline std::atomic<bool>& StdioSeenFree() {
  static std::atomic<bool> seen{false};
  return seen;
}

// While alive, each of 0-2 that was free holds a placeholder, /dev/null opened read-only: a host
// thread that writes there meanwhile fails at once, as on a closed descriptor, instead of handing
// its bytes to a descriptor being made, and what is made meanwhile lands at 3 or above. Finding
// the free ones costs one poll(2); only when there are any is something opened.
class StdioPlaceholders {
 public:
  StdioPlaceholders() {
    pollfd standard[kFirstOwnFd];
    bool anyFree = false;
    for (int fd = 0; fd < kFirstOwnFd; ++fd) {
      standard[fd] = pollfd{fd, 0, 0};
    }
    if (::poll(standard, kFirstOwnFd, 0) > 0) {
      for (const pollfd& p : standard) {
        anyFree = anyFree || (p.revents & POLLNVAL) != 0;
      }
    }
    if (anyFree) {
      StdioSeenFree().store(true, std::memory_order_relaxed);
    }
    while (anyFree && held_ < kFirstOwnFd) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        break;  // No placeholder to be had: what is made is moved instead.
      }
      if (fd >= kFirstOwnFd) {
        ::close(fd);
        break;
      }
      placeholders_[held_++] = fd;
    }
  }
  ~StdioPlaceholders() {
    const int savedErrno = errno;
    for (int i = 0; i < held_; ++i) {
      ::close(placeholders_[i]);
    }
    errno = savedErrno;
  }
  StdioPlaceholders(const StdioPlaceholders&) = delete;
  StdioPlaceholders& operator=(const StdioPlaceholders&) = delete;

 private:
  int placeholders_[kFirstOwnFd] = {-1, -1, -1};
  int held_ = 0;
};

// Runs `open` (a call that makes one writable descriptor and returns it, or -1 with errno set;
// for a file, one that truncates it) so that the descriptor is at kFirstOwnFd or above. Once a
// standard descriptor has been seen free, `open` runs while placeholders hold the free ones.
// Before, it runs as it is: when its descriptor lands lower after all, that one is closed at once
// and `open` runs again with the placeholders, which truncates away a line that a host thread
// wrote through the low descriptor meanwhile. (Only a write that the host began on it before the
// close and that the kernel carries out after the new open could still reach the file, the first
// time the host is found without a standard descriptor.)
template <typename Open>
int OpenAboveStdio(Open open) {
  if (StdioSeenFree().load(std::memory_order_relaxed)) {
    const StdioPlaceholders held;
    return MoveAboveStdio(open());  // Moved too, should the host close one right now.
  }
  const int fd = open();
  if (fd < 0 || fd >= kFirstOwnFd) {
    return fd;
  }
  StdioSeenFree().store(true, std::memory_order_relaxed);
  ::close(fd);
  const StdioPlaceholders held;
  return MoveAboveStdio(open());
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
