#include "ring_setup.h"

#include <cstring>

namespace bench {
namespace {

// The set of the one CPU `cpu`, or an empty set (which every call refuses) when it is negative.
cpu_set_t OnlyCpu(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (cpu >= 0) {
    CPU_SET(static_cast<size_t>(cpu), &set);
  }
  return set;
}

}  // namespace

std::string Errno(const std::string& what, int err) { return what + ": " + std::strerror(err); }

Pin::Pin(bool wanted) {
  if (!wanted) {
    return;
  }
  const cpu_set_t one = OnlyCpu(::sched_getcpu());
  pinned_ = ::sched_getaffinity(0, sizeof(saved_), &saved_) == 0 &&
            ::sched_setaffinity(0, sizeof(one), &one) == 0;
}

Pin::~Pin() {
  if (pinned_) {
    ::sched_setaffinity(0, sizeof(saved_), &saved_);
  }
}

SetupRing::SetupRing(const Setup& s) : setup_(s) {
  if (s.extra == Extra::kSyscall) {
    return;
  }
  io_uring_params params{};
  params.flags = s.flags;
  const int ret = io_uring_queue_init_params(1, &ring_, &params);
  if (ret < 0) {
    error_ = kRefused + Errno("io_uring_queue_init_params", -ret);
    return;
  }
  up_ = true;
  int reg = 0;
  if (s.extra == Extra::kRegistered) {
    reg = io_uring_register_ring_fd(&ring_);
    reg = reg == 1 ? io_uring_register_files_sparse(&ring_, 2) : (reg < 0 ? reg : -EINVAL);
  } else if (s.extra == Extra::kPinned) {
    reg = AffineWorkers();  // before the first worker exists: affinity reaches new ones only
  }
  if (reg < 0) {
    error_ = kRefused + Errno(s.extra == Extra::kPinned ? "io_uring_register_iowq_aff"
                                                        : "registering the ring or files",
                              -reg);
  }
}

SetupRing::~SetupRing() {
  if (up_) {
    io_uring_queue_exit(&ring_);
  }
}

int SetupRing::AffineWorkers() {
  const cpu_set_t one = OnlyCpu(::sched_getcpu());
  return io_uring_register_iowq_aff(&ring_, sizeof(one), &one);
}

int SetupRing::Register(int fd, int pipeOut) {
  if (!registered()) {
    return 0;
  }
  int fds[2] = {fd, pipeOut};
  const int ret = io_uring_register_files_update(&ring_, 0, fds, 2);
  return ret == 2 ? 0 : (ret < 0 ? ret : -EIO);
}

int SetupRing::NextEntry(io_uring_sqe** sqe) {
  if (setup_.extra == Extra::kAffinity) {
    const int ret = AffineWorkers();
    if (ret < 0) {
      return ret;
    }
  }
  *sqe = io_uring_get_sqe(&ring_);
  // The SQPOLL thread may post a completion before it hands back the entry that made it: the
  // next step waits for the entry (and pays for it, as a caller would).
  while (*sqe == nullptr && (setup_.flags & IORING_SETUP_SQPOLL) != 0 &&
         io_uring_sqring_wait(&ring_) >= 0) {
    *sqe = io_uring_get_sqe(&ring_);
  }
  return *sqe == nullptr ? -EBUSY : 0;
}

long SetupRing::SubmitAndReap() {
  int ret;
  do {
    ret = io_uring_submit_and_wait(&ring_, 1);
  } while (ret == -EINTR);
  io_uring_cqe* cqe = nullptr;
  do {
    ret = io_uring_wait_cqe(&ring_, &cqe);
  } while (ret == -EINTR);
  if (ret < 0) {
    return ret;
  }
  const int res = cqe->res;
  io_uring_cqe_seen(&ring_, cqe);
  return res;
}

}  // namespace bench
