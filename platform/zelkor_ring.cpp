#include "zelkor_ring.h"

#include <fcntl.h>
#include <liburing.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace zelkor {
namespace {

// Whether this kernel has a ring openat; probed once, on the first ring that reaches us.
bool HasRingOpenAt(io_uring* ring) {
  static std::once_flag once;
  static bool supported = false;
  std::call_once(once, [ring] {
    io_uring_probe* probe = io_uring_get_probe_ring(ring);
    if (probe == nullptr) {
      return;  // No probe support: a kernel this old has no ring openat either.
    }
    supported = io_uring_opcode_supported(probe, IORING_OP_OPENAT) != 0;
    io_uring_free_probe(probe);
  });
  return supported;
}

// Pushes a request left queued by a failed submission (a no-op by then) through the ring and
// drops its completion, so that the ring's one slot is free again.
int FlushQueued(io_uring* ring) {
  const int ret = io_uring_submit_and_wait(ring, 1);
  if (ret < 0) {
    return ret;
  }
  io_uring_cqe* cqe = nullptr;
  while (io_uring_peek_cqe(ring, &cqe) == 0) {
    io_uring_cqe_seen(ring, cqe);
  }
  return 0;
}

// Submits the one request that `prep` fills in and returns its completion's result.
template <typename Prep>
int RunOne(io_uring* ring, Prep prep) {
  io_uring_sqe* sqe = io_uring_get_sqe(ring);
  if (sqe == nullptr) {
    const int flushed = FlushQueued(ring);
    if (flushed < 0) {
      return flushed;
    }
    sqe = io_uring_get_sqe(ring);
    if (sqe == nullptr) {
      return -EBUSY;  // The ring already holds a request: a caller shares it without a lock.
    }
  }
  prep(sqe);
  // One system call submits the request and waits for it. The kernel reports EINTR only when
  // it took nothing, so the request is still queued and the call can simply be repeated.
  int ret;
  do {
    ret = io_uring_submit_and_wait(ring, 1);
  } while (ret == -EINTR);
  if (ret < 0) {
    // The kernel took nothing, but the request stays queued: make it a no-op, so that a later
    // submission never runs it against a path of ours that is gone by then.
    io_uring_prep_nop(sqe);
    return ret;
  }
  io_uring_cqe* cqe = nullptr;
  do {
    ret = io_uring_wait_cqe(ring, &cqe);  // Already there unless the wait was interrupted.
  } while (ret == -EINTR);
  if (ret < 0) {
    return ret;
  }
  const int res = cqe->res;
  io_uring_cqe_seen(ring, cqe);
  return res;
}

}  // namespace

int DirectOpenAt(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(AT_FDCWD, path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? -errno : fd;
}

int RingOpenAt(io_uring* ring, const char* path, int flags, mode_t mode) {
  if (!HasRingOpenAt(ring)) {
    return DirectOpenAt(path, flags, mode);
  }
  int fd;
  do {
    fd = RunOne(
        ring, [&](io_uring_sqe* sqe) { io_uring_prep_openat(sqe, AT_FDCWD, path, flags, mode); });
  } while (fd == -EINTR);
  return fd;
}

int DirectClose(int fd) { return ::close(fd) == 0 ? 0 : -errno; }

}  // namespace zelkor
