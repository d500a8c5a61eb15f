// A close on the ring that ran is never made again with close(2): by then the number may name
// another thread's new file. One that the kernel took but refused before it ran is. This program
// defines close(2) itself, so that the ring library linked into it makes its closes here, where
// they are counted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <liburing.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "support/restricted_ring.h"
#include "support/ring_test.h"
#include "zelkor/step_forms.h"

namespace {

constexpr int kCounted = 4096;
std::atomic<int> g_closes[kCounted];

int ClosesOf(int fd) { return g_closes[fd].load(); }

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

bool KernelClosesOnTheRing() {
  io_uring_probe* probe = io_uring_get_probe();
  const bool has = probe != nullptr && io_uring_opcode_supported(probe, IORING_OP_CLOSE) != 0;
  io_uring_free_probe(probe);
  return has;
}

}  // namespace

extern "C" int close(int fd) {
  if (fd >= 0 && fd < kCounted) {
    ++g_closes[fd];
  }
  return static_cast<int>(::syscall(SYS_close, fd));
}

namespace {

class RingClose : public RingTest {};

TEST_F(RingClose, CloseThatRanOnTheRingIsNeverMadeAgain) {
  if (!KernelClosesOnTheRing()) {
    GTEST_SKIP() << "this kernel has no IORING_OP_CLOSE: every close is close(2)";
  }
  // An open descriptor, which the ring closes; and a number that is not open, whose close ran
  // and said EBADF.
  for (const bool open : {true, false}) {
    SCOPED_TRACE(open ? "open descriptor" : "number not open");
    const int fd = open ? ::open("/dev/null", O_RDONLY | O_CLOEXEC) : kCounted - 1;
    ASSERT_GE(fd, 3);
    const int before = ClosesOf(fd);
    errno = 0;
    const int ret = zelkor::ring::Close(&ring_, fd);
    EXPECT_EQ(ret, open ? 0 : -1);
    EXPECT_EQ(errno, open ? 0 : EBADF);
    EXPECT_FALSE(IsOpen(fd));
    EXPECT_EQ(ClosesOf(fd) - before, 0) << "close(2) was made after the ring's close";
  }
}

TEST(RingCloseRefused, CloseThatTheRingRefusedIsMadeWithCloseOnce) {
  RestrictedRing ring({IORING_OP_OPENAT});
  if (!ring.ready()) {
    GTEST_SKIP() << "no ring with registered restrictions here";
  }
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 3);
  const int before = ClosesOf(fd);
  EXPECT_EQ(zelkor::ring::Close(ring.get(), fd), 0);
  EXPECT_FALSE(IsOpen(fd));
  EXPECT_EQ(ClosesOf(fd) - before, 1);
}

}  // namespace
