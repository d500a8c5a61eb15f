// The ring library on rings that a caller hands it and that do not take what it submits: a ring
// whose registered restrictions allow only opens, and a ring whose descriptor number names
// another, idle ring by now. Each call gives its system call's result or a clear failure (a
// negative errno, never a count of a buffer that holds every byte), loses nothing and releases
// every descriptor; and such a ring never changes where the steps of other rings run. On the real
// kernel; each test runs in a process of its own under ctest, so the first ring that a test
// hands the library is the first of the process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <liburing.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "ring_submissions.h"
#include "support/restricted_ring.h"
#include "support/scratch_dir.h"
#include "zelkor/steps.h"
#include "zelkor/zelkor.h"

namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

// Every call of the ring library on `ring`: the results where the steps run as the system calls
// (`direct`), and otherwise each either that or a clear failure with nothing lost.
void ExpectEveryCallSafe(io_uring* ring, bool direct) {
  ScratchDir dir;
  const std::string path = dir / "frame";
  const std::string content = Pattern((1U << 20) + 3);
  const int buffer = MakeMemfd(content);

  const int fd = zelkor_open_sync(ring, path.c_str(), content.size(), "w");
  if (direct) {
    ASSERT_GT(fd, 2);
  }
  if (fd > 0) {
    const auto count = static_cast<uint32_t>(content.size());
    const int32_t written = zelkor_write_sync(ring, fd, count, buffer);
    EXPECT_TRUE(written == static_cast<int32_t>(count) || (!direct && written < 0)) << written;
    if (written == static_cast<int32_t>(count)) {
      EXPECT_TRUE(ReadFile(path) == content);
    }
    EXPECT_EQ(zelkor_close_sync(ring, fd), 0);
    EXPECT_FALSE(IsOpen(fd)) << "the close left descriptor " << fd << " open";
  }

  MakeFile(path, "to be removed");
  const int victim = zelkor_open_sync(ring, path.c_str(), 13, "r");
  if (direct) {
    ASSERT_GT(victim, 2);
  }
  if (victim > 0) {
    const int32_t removed = zelkor_remove_sync(ring, victim);
    EXPECT_TRUE(removed == 0 || (!direct && removed < 0)) << removed;
    EXPECT_EQ(::access(path.c_str(), F_OK) != 0, removed == 0) << "removed: " << removed;
    EXPECT_FALSE(IsOpen(victim)) << "the removal left descriptor " << victim << " open";
  }
  ::close(buffer);
}

// ExpectEveryCallSafe, round after round: after the first, which may leave a pipe pair kept for
// the ring, no descriptor is left behind.
void ExpectEveryRoundSafe(io_uring* ring) {
  int fdsAfterFirst = -1;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ExpectEveryCallSafe(ring, !zelkor::RingStepsBuilt());
    if (round == 0) {
      fdsAfterFirst = CountOpenFds();
    }
  }
  EXPECT_EQ(CountOpenFds(), fdsAfterFirst) << "descriptors left behind";
}

TEST(ForeignRing, RingThatAllowsOnlyOpensReleasesEveryDescriptor) {
  RestrictedRing ring;
  if (!ring.ready()) {
    GTEST_SKIP() << "no ring with registered restrictions here";
  }
  ExpectEveryRoundSafe(ring.get());
}

TEST(ForeignRing, RestrictedRingFirstNeverChangesWhereTheStepsOfOtherRingsRun) {
  RestrictedRing restricted;
  if (!restricted.ready()) {
    GTEST_SKIP() << "no ring with registered restrictions here";
  }
  io_uring ring{};
  ASSERT_EQ(io_uring_queue_init(1, &ring, 0), 0);
  ScratchDir dir;
  const std::string path = dir / "f";
  // The first ring that a ring step of this process gets refuses every registration, the
  // kernel's opcode probe included.
  const int first = zelkor_open_sync(restricted.get(), path.c_str(), 0, "w");
  ASSERT_GT(first, 2);
  EXPECT_EQ(zelkor_close_sync(restricted.get(), first), 0);
  const long before = ReadSqCounters(ring.ring_fd).tail;
  const int fd = zelkor_open_sync(&ring, path.c_str(), 0, "w");
  ASSERT_GT(fd, 2);
  EXPECT_EQ(zelkor_close_sync(&ring, fd), 0);
  EXPECT_EQ(ReadSqCounters(ring.ring_fd).tail - before, zelkor::RingStepsBuilt() ? 2 : 0)
      << "the steps of a healthy ring left it";
  io_uring_queue_exit(&ring);
}

// A ring's record whose descriptor number names another ring by now: the kernel takes none of
// what is put on the record's queue.
TEST(ForeignRing, RingThatTakesNothingFailsEveryWriteWithAnErrno) {
  io_uring ring{};
  io_uring other{};
  if (io_uring_queue_init(1, &ring, 0) != 0 || io_uring_queue_init(1, &other, 0) != 0) {
    GTEST_SKIP() << "io_uring is not available";
  }
  ASSERT_EQ(::dup2(other.ring_fd, ring.ring_fd), ring.ring_fd);
  ScratchDir dir;
  struct Source {
    const char* name;
    size_t bytes;
    std::function<int(const std::string&)> make;  // a descriptor holding these bytes
  };
  const Source sources[] = {
      {"memfd, 4 KiB", 4096, [](const std::string& c) { return MakeMemfd(c); }},
      {"memfd, 1 MiB", 1U << 20, [](const std::string& c) { return MakeMemfd(c); }},
      {"socket, 4 KiB", 4096,
       [](const std::string& c) {
         int sv[2];
         if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0 ||
             ::write(sv[1], c.data(), c.size()) != static_cast<ssize_t>(c.size())) {
           return -1;
         }
         ::close(sv[1]);
         return sv[0];
       }},
  };
  for (const Source& source : sources) {
    SCOPED_TRACE(source.name);
    const std::string content = Pattern(source.bytes);
    const int buffer = source.make(content);
    ASSERT_GE(buffer, 0);
    const std::string path = dir / "frame";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const auto count = static_cast<uint32_t>(source.bytes);
    const int32_t written = zelkor_write_sync(&ring, fd, count, buffer);
    if (zelkor::RingStepsBuilt()) {
      EXPECT_EQ(written, -EBUSY);
    } else {
      EXPECT_EQ(written, static_cast<int32_t>(count));
      EXPECT_TRUE(ReadFile(path) == content);
    }
    ::close(fd);
    ::close(buffer);
  }
  ExpectEveryRoundSafe(&ring);
  io_uring_queue_exit(&other);
  io_uring_queue_exit(&ring);
}

}  // namespace
