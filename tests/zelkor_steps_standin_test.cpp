// The ring forms of the steps where the kernel cannot be made to fail on demand. liburing's probe
// and submission are replaced at the link boundary: the probe reports this kernel's opcodes
// except IORING_OP_UNLINKAT, and a submission is refused whenever a test asks, the way a real
// refusal leaves the ring (liburing has already published the entry to the kernel's tail), or
// put behind a request that fails, linked to it, so that the kernel cancels it before it runs.
// Everything else runs on the real kernel.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <liburing.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include "ring_submissions.h"
#include "support/ring_test.h"
#include "support/scratch_dir.h"
#include "zelkor/step_forms.h"

namespace {
std::atomic<int> g_probes{0};
std::atomic<int> g_refusals{0};  // submissions still to refuse
std::atomic<int> g_refuseWith{EBUSY};
std::atomic<int> g_cancels{0};  // submissions still to have the kernel cancel
}  // namespace

extern "C" {

io_uring_probe* io_uring_get_probe() {
  ++g_probes;
  constexpr unsigned kOps = 256;
  auto* probe = static_cast<io_uring_probe*>(
      std::calloc(1, sizeof(io_uring_probe) + kOps * sizeof(io_uring_probe_op)));
  io_uring ring{};
  const bool up = probe != nullptr && io_uring_queue_init(1, &ring, 0) == 0;
  const bool probed = up && io_uring_register_probe(&ring, probe, kOps) >= 0;
  if (up) {
    io_uring_queue_exit(&ring);
  }
  if (!probed) {
    std::free(probe);
    return nullptr;
  }
  if (probe->last_op >= IORING_OP_UNLINKAT) {
    probe->ops[IORING_OP_UNLINKAT].flags &= static_cast<__u16>(~IO_URING_OP_SUPPORTED);
  }
  return probe;
}

int io_uring_submit_and_wait(io_uring* ring, unsigned waitNr) {
  if (g_refusals.load() > 0) {
    --g_refusals;
    io_uring_sq* sq = &ring->sq;
    sq->sqe_head = sq->sqe_tail;
    io_uring_smp_store_release(sq->ktail, sq->sqe_tail);
    return -g_refuseWith.load();
  }
  io_uring_sq* sq = &ring->sq;
  if (g_cancels.load() > 0 && io_uring_sq_space_left(ring) > 0) {
    // The request moves one entry on; a read of no descriptor, linked to it, takes its place and
    // fails, and the kernel cancels what it is linked to (ECANCELED) without running it.
    --g_cancels;
    io_uring_sqe* first = &sq->sqes[(sq->sqe_tail - 1) & sq->ring_mask];
    io_uring_sqe* request = io_uring_get_sqe(ring);
    *request = *first;
    io_uring_prep_read(first, -1, nullptr, 0, 0);
    io_uring_sqe_set_flags(first, IOSQE_IO_LINK);
    io_uring_sqe_set_data64(first, 0);
  }
  using Submit = int (*)(io_uring*, unsigned);
  static const auto real = reinterpret_cast<Submit>(::dlsym(RTLD_NEXT, "io_uring_submit_and_wait"));
  return real(ring, waitNr);
}

}  // extern "C"

namespace {

constexpr int kCreate = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK;

class RingStandIn : public RingTest {
 protected:
  void SetUp() override {
    RingTest::SetUp();
    if (IsSkipped()) {
      return;
    }
    if (ReadSqCounters(ring_.ring_fd).tail < 0) {
      GTEST_SKIP() << "the kernel shows no SqTail in /proc/self/fdinfo";
    }
    g_refusals = 0;
    g_refuseWith = EBUSY;
    g_cancels = 0;
  }
  SqCounters Counters() const { return ReadSqCounters(ring_.ring_fd); }

  ScratchDir dir_;
};

TEST_F(RingStandIn, StepThatTheKernelLacksRunsAsTheSystemCall) {
  io_uring other{};
  ASSERT_EQ(io_uring_queue_init(1, &other, 0), 0);
  const std::string path = dir_ / "victim";
  MakeFile(path, "x");
  const long before = Counters().tail;
  EXPECT_EQ(zelkor::ring::UnlinkAt(&ring_, AT_FDCWD, path.c_str(), 0), 0);
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  EXPECT_EQ(Counters().tail, before);
  // The other steps still go to the ring, and the kernel was asked once for both rings.
  const int fd = zelkor::ring::OpenAt(&other, AT_FDCWD, path.c_str(), kCreate, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ReadSqCounters(other.ring_fd).tail, 1);
  EXPECT_EQ(zelkor::ring::Close(&ring_, fd), 0);
  EXPECT_EQ(Counters().tail, before + 1);
  EXPECT_EQ(g_probes.load(), 1);
  io_uring_queue_exit(&other);
}

struct RefusedCase {
  const char* name;
  // Runs the refused step; returns its result and, through `check`, what must still hold after
  // the ring's next submission.
  std::function<long(io_uring*, const ScratchDir&, std::function<void()>* check)> run;
};

TEST_F(RingStandIn, RefusedSubmissionFailsTheStepAndLeavesNothingQueued) {
  const RefusedCase cases[] = {
      {"open",
       [](io_uring* r, const ScratchDir& d, std::function<void()>* check) {
         const std::string path = d / "opened";
         *check = [path] { EXPECT_NE(::access(path.c_str(), F_OK), 0); };
         return zelkor::ring::OpenAt(r, AT_FDCWD, path.c_str(), kCreate, 0600);
       }},
      {"write",
       [](io_uring* r, const ScratchDir& d, std::function<void()>* check) {
         const std::string path = d / "written";
         const int fd = ::open(path.c_str(), kCreate, 0600);
         *check = [path, fd] {
           EXPECT_EQ(ReadFile(path), "");
           ::close(fd);
         };
         return zelkor::ring::Write(r, fd, "stale", 5);
       }},
      {"splice in",
       [](io_uring* r, const ScratchDir&, std::function<void()>* check) {
         const int memfd = MakeMemfd("spliced bytes");
         int p[2];
         EXPECT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
         auto offset = std::make_shared<loff_t>(2);
         *check = [memfd, p, offset] {
           EXPECT_EQ(*offset, 2);
           char c;
           EXPECT_EQ(::read(p[0], &c, 1), -1);  // Nothing was spliced in.
           ::close(memfd);
           ::close(p[0]);
           ::close(p[1]);
         };
         return zelkor::ring::Splice(r, memfd, offset.get(), p[1], nullptr, 8, 0);
       }},
      {"read",
       [](io_uring* r, const ScratchDir&, std::function<void()>* check) {
         const int memfd = MakeMemfd("read bytes");
         auto buf = std::make_shared<std::string>(4, '.');
         *check = [memfd, buf] {
           EXPECT_EQ(*buf, "....");
           EXPECT_EQ(::lseek(memfd, 0, SEEK_CUR), 0);
           ::close(memfd);
         };
         return zelkor::ring::Read(r, memfd, &(*buf)[0], 4, -1, 0);
       }},
  };
  for (const int refusal : {EBUSY, EAGAIN}) {
    for (const RefusedCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " refused with " + std::to_string(refusal));
      const SqCounters before = Counters();
      g_refuseWith = refusal;
      g_refusals = 1;
      std::function<void()> check;
      errno = 0;
      EXPECT_EQ(c.run(&ring_, dir_, &check), -1);
      // A ring's EAGAIN is said as EBUSY: to a step that moves bytes, EAGAIN means "nothing to
      // move right now", never that the ring failed.
      EXPECT_EQ(errno, refusal == EAGAIN ? EBUSY : refusal);
      EXPECT_EQ(g_refusals.load(), 0);
      // Taken back: the kernel's tail is where it was, and nothing waits in liburing either.
      EXPECT_EQ(Counters().tail, before.tail);
      EXPECT_EQ(io_uring_sq_ready(&ring_), 0U);
      // The next submission carries only its own request.
      const int probe = ::open((dir_ / "next").c_str(), kCreate, 0600);
      EXPECT_EQ(zelkor::ring::Write(&ring_, probe, "n", 1), 1);
      ::close(probe);
      const SqCounters after = Counters();
      EXPECT_EQ(after.tail, before.tail + 1);
      EXPECT_EQ(after.head, after.tail);
      check();
    }
  }
}

TEST_F(RingStandIn, RefusedCloseStillReleasesTheDescriptor) {
  const int fd = ::open((dir_ / "f").c_str(), kCreate, 0600);
  ASSERT_GE(fd, 0);
  const long before = Counters().tail;
  g_refusals = 1;
  EXPECT_EQ(zelkor::ring::Close(&ring_, fd), 0);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(Counters().tail, before);
}

TEST_F(RingStandIn, SubmissionInterruptedBeforeTheKernelTookItIsMadeOnce) {
  const std::string path = dir_ / "once";
  const int fd = ::open(path.c_str(), kCreate, 0600);
  ASSERT_GE(fd, 0);
  const long before = Counters().tail;
  g_refuseWith = EINTR;
  g_refusals = 1;
  EXPECT_EQ(zelkor::ring::Write(&ring_, fd, "abc", 3), 3);
  EXPECT_EQ(g_refusals.load(), 0);
  ::close(fd);
  EXPECT_EQ(ReadFile(path), "abc");
  EXPECT_EQ(Counters().tail, before + 1);
}

// A step that the kernel cancelled before it ran is made as the system call: each gives what its
// system call gives, once. (The ring of two entries has room for the failing read before it; the
// unlink step is the system call's here anyway, as the probe above says.)
TEST_F(RingStandIn, StepCancelledBeforeItRanIsMadeAsTheSystemCall) {
  io_uring two{};
  ASSERT_EQ(io_uring_queue_init(2, &two, 0), 0);
  const std::string path = dir_ / "file";
  MakeFile(path, "0123456789");
  struct Step {
    const char* name;
    std::function<std::string()> run;
  };
  const Step steps[] = {
      {"open",
       [&] {
         const int fd = zelkor::ring::OpenAt(&two, AT_FDCWD, (dir_ / "new").c_str(), kCreate, 0600);
         ::close(fd);
         return std::string(fd >= 0 ? "opened" : "failed") +
                (::access((dir_ / "new").c_str(), F_OK) == 0 ? " there" : " missing");
       }},
      {"write",
       [&] {
         const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
         ::lseek(fd, 2, SEEK_SET);
         const ssize_t n = zelkor::ring::Write(&two, fd, "ab", 2);
         const off_t at = ::lseek(fd, 0, SEEK_CUR);
         ::close(fd);
         return std::to_string(n) + " at " + std::to_string(at) + " " + ReadFile(path);
       }},
      {"read",
       [&] {
         const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
         char buf[4] = {};
         const ssize_t n = zelkor::ring::Read(&two, fd, buf, 3, -1, 0);
         ::close(fd);
         return std::to_string(n) + " " + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
       }},
      {"splice",
       [&] {
         int p[2];
         EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
         const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
         loff_t offset = 4;
         const ssize_t n = zelkor::ring::Splice(&two, fd, &offset, p[1], nullptr, 3, 0);
         char buf[4] = {};
         const ssize_t got = ::read(p[0], buf, sizeof(buf));
         ::close(fd);
         ::close(p[0]);
         ::close(p[1]);
         return std::to_string(n) + " offset " + std::to_string(offset) + " " +
                std::string(buf, got > 0 ? static_cast<size_t>(got) : 0);
       }},
  };
  const char* const expected[] = {"opened there", "2 at 4 01ab456789", "3 01a", "3 offset 7 456"};
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(steps[i].name);
    const long before = ReadSqCounters(two.ring_fd).tail;
    g_cancels = 1;
    EXPECT_EQ(steps[i].run(), expected[i]);
    EXPECT_EQ(g_cancels.load(), 0) << "the step did not reach the ring";
    EXPECT_EQ(ReadSqCounters(two.ring_fd).tail - before, 2);  // the failing read and the step
    EXPECT_EQ(io_uring_cq_ready(&two), 0U);
  }
  io_uring_queue_exit(&two);
}

}  // namespace
