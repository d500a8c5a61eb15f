// The one loop that moves bytes with repeated system calls, shared by the ring library and the
// log facility.
#ifndef FILE_OPERATE_PLATFORM_SYSIO_MOVE_ALL_H_
#define FILE_OPERATE_PLATFORM_SYSIO_MOVE_ALL_H_

#include <sys/types.h>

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

}  // namespace sysio

#endif  // FILE_OPERATE_PLATFORM_SYSIO_MOVE_ALL_H_
