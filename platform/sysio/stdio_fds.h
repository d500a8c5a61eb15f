// Keeping the library's descriptors off 0, 1 and 2, which are the host's even when it has closed
// them.
#ifndef FILE_OPERATE_PLATFORM_SYSIO_STDIO_FDS_H_
#define FILE_OPERATE_PLATFORM_SYSIO_STDIO_FDS_H_

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace sysio {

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

}  // namespace sysio

#endif  // FILE_OPERATE_PLATFORM_SYSIO_STDIO_FDS_H_
