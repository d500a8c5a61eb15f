// The ring library on a kernel whose rings take nothing: every submission, wait and probe of
// liburing is replaced at the link boundary by one that fails. Each call must still give its
// results through the direct system calls, must not even try to submit or wait once the probe
// has found no opcode, and must leave nothing queued on the ring that a later submission could
// run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <liburing.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "support/scratch_dir.h"
#include "zelkor/zelkor.h"

namespace {
std::atomic<int> submissions{0};  // submissions and waits that reached a stand-in
std::atomic<int> probes{0};
}  // namespace

// Stand-ins for liburing's calls that reach the kernel after set-up.
extern "C" {
int io_uring_submit(io_uring*) { return ++submissions, -EBUSY; }
int io_uring_submit_and_wait(io_uring*, unsigned) { return ++submissions, -EBUSY; }
int io_uring_submit_and_wait_timeout(io_uring*, io_uring_cqe**, unsigned, __kernel_timespec*,
                                     sigset_t*) {
  return ++submissions, -EBUSY;
}
int io_uring_wait_cqes(io_uring*, io_uring_cqe**, unsigned, __kernel_timespec*, sigset_t*) {
  return ++submissions, -EBUSY;
}
int io_uring_wait_cqe_timeout(io_uring*, io_uring_cqe**, __kernel_timespec*) {
  return ++submissions, -EBUSY;
}
int __io_uring_get_cqe(io_uring*, io_uring_cqe**, unsigned, unsigned, sigset_t*) {
  return ++submissions, -EBUSY;
}
io_uring_probe* io_uring_get_probe_ring(io_uring*) { return ++probes, nullptr; }
io_uring_probe* io_uring_get_probe() { return ++probes, nullptr; }
}  // extern "C"

namespace {

TEST(ZelkorWithoutRing, EveryCallWorksAndLeavesTheRingEmpty) {
  io_uring ring{};
  if (io_uring_queue_init(1, &ring, 0) < 0) {
    GTEST_SKIP() << "io_uring is not available";
  }
  const auto nothingQueued = [&ring] {
    return ring.sq.sqe_tail == ring.sq.sqe_head && io_uring_sq_ready(&ring) == 0 &&
           io_uring_cq_ready(&ring) == 0;
  };
  ScratchDir dir;
  for (const size_t bytes : {size_t{4096}, size_t{(2U << 20) + 9}}) {
    SCOPED_TRACE(bytes);
    const std::string content = Pattern(bytes);
    const std::string path = dir / "frame";
    const int buffer = MakeMemfd(content);
    const int fd = zelkor_open_sync(&ring, path.c_str(), bytes, "w");
    ASSERT_GT(fd, 0);
    EXPECT_TRUE(nothingQueued());
    EXPECT_EQ(zelkor_write_sync(&ring, fd, static_cast<uint32_t>(bytes), buffer),
              static_cast<int32_t>(bytes));
    EXPECT_TRUE(nothingQueued());
    EXPECT_EQ(zelkor_close_sync(&ring, fd), 0);
    EXPECT_TRUE(nothingQueued());
    ::close(buffer);
    EXPECT_TRUE(ReadFile(path) == content);

    const int victim = zelkor_open_sync(&ring, path.c_str(), bytes, "r");
    ASSERT_GT(victim, 0);
    EXPECT_TRUE(nothingQueued());
    EXPECT_EQ(zelkor_remove_sync(&ring, victim), 0);
    EXPECT_TRUE(nothingQueued());
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), -1);
  }
  // The kernel is asked once per process which opcodes it has; with none, nothing is submitted.
  EXPECT_EQ(submissions.load(), 0);
  EXPECT_LE(probes.load(), 1);
  io_uring_queue_exit(&ring);
}

}  // namespace
