// A dma-buf's mapping is read only between DMA_BUF_SYNC_START and DMA_BUF_SYNC_END (with
// DMA_BUF_SYNC_READ), on every way out of the write: whole, failed, cut short, refused at the
// start, and a registered buffer truncated under its kept mapping. This program defines ioctl(2),
// so that the ring library linked into it makes its sync calls here: the buffer named by the test
// answers them as a dma-buf would, and each call is recorded with how many bytes the destination
// held at that moment (none before the start, all of them at the end).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <liburing.h>
#include <linux/dma-buf.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/ring_test.h"
#include "support/scratch_dir.h"
#include "zelkor/zelkor.h"

namespace {

// What the sync calls on the test's buffer saw.
struct Seam {
  std::mutex mutex;
  std::vector<std::string> calls;  // "start 0": the kind of call and the destination's size then
  int buffer = -1;                 // The descriptor that answers as a dma-buf.
  int destination = -1;
  int startError = 0;             // The start's errno, or 0 to take it.
  std::function<void()> atStart;  // Run as the start is taken.
};
Seam g_seam;

std::atomic<int> g_buffer{-1};

std::string Describe(unsigned long long flags, int destination) {
  struct stat st {};
  const long long held = ::fstat(destination, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
  std::string kind = (flags & DMA_BUF_SYNC_END) != 0 ? "end" : "start";
  if ((flags & DMA_BUF_SYNC_RW) != DMA_BUF_SYNC_READ) {
    kind += " (not for reading)";
  }
  return kind + " " + std::to_string(held);
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  if (request != DMA_BUF_IOCTL_SYNC || fd < 0 || fd != g_buffer.load()) {
    return static_cast<int>(::syscall(SYS_ioctl, fd, request, arg));
  }
  const unsigned long long flags = static_cast<const dma_buf_sync*>(arg)->flags;
  const std::lock_guard<std::mutex> lock(g_seam.mutex);
  g_seam.calls.push_back(Describe(flags, g_seam.destination));
  if ((flags & DMA_BUF_SYNC_END) == 0) {
    if (g_seam.atStart) {
      g_seam.atStart();
    }
    if (g_seam.startError != 0) {
      errno = g_seam.startError;
      return -1;
    }
  }
  return 0;
}

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Maps but neither reads nor splices, as a dma-buf: the mapped route.
int SecretBuffer(const std::string& content) {
  const int fd = static_cast<int>(::syscall(SYS_memfd_secret, O_CLOEXEC));
  if (fd < 0) {
    return -1;
  }
  void* map = MAP_FAILED;
  if (::ftruncate(fd, static_cast<off_t>(content.size())) == 0) {
    map = ::mmap(nullptr, content.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  if (map == MAP_FAILED) {
    ::close(fd);
    return -1;
  }
  content.copy(static_cast<char*>(map), content.size());
  ::munmap(map, content.size());
  return fd;
}

class DmaBufBracket : public RingTest {
 protected:
  void TearDown() override {
    g_buffer.store(-1);
    const std::lock_guard<std::mutex> lock(g_seam.mutex);
    g_seam.calls.clear();
    g_seam.startError = 0;
    g_seam.atStart = nullptr;
    g_seam.destination = -1;
    RingTest::TearDown();
  }

  // The buffer that answers as a dma-buf, of the kind named; -1 with `why` where none is made.
  int Buffer(bool registered, const std::string& content, std::string* why) {
    if (registered && &zelkor_register_buffer == nullptr) {
      *why = "the ring library has no zelkor_register_buffer";
      return -1;
    }
    const int fd = registered ? MakeMemfd(content) : SecretBuffer(content);
    if (fd < 0) {
      *why = "memfd_secret is not available or does not map here";
      return -1;
    }
    g_buffer.store(fd);
    if (registered) {
      EXPECT_EQ(zelkor_register_buffer(fd), 0);
      // The registration asks once what the buffer is: a bracket of its own.
      EXPECT_THAT(Calls(), ElementsAre("start -1", "end -1"));
    }
    return fd;
  }

  std::vector<std::string> Calls() {
    const std::lock_guard<std::mutex> lock(g_seam.mutex);
    std::vector<std::string> calls;
    calls.swap(g_seam.calls);
    return calls;
  }

  void SetDestination(int fd) {
    const std::lock_guard<std::mutex> lock(g_seam.mutex);
    g_seam.destination = fd;
  }

  ScratchDir dir_;
};

TEST_F(DmaBufBracket, StartBeforeTheFirstReadAndEndAfterTheLastOnEveryWayOut) {
  const std::string content = Pattern(64U << 10, 1);
  const auto count = static_cast<uint32_t>(content.size());
  const struct {
    const char* name;
    const char* destination;  // A file of the scratch directory, or a device.
    rlim_t sizeLimit;         // RLIMIT_FSIZE while the write runs.
    int startError;
    int32_t result;
    std::vector<std::string> calls;
  } cases[] = {
      {"whole",
       "f",
       RLIM_INFINITY,
       0,
       static_cast<int32_t>(count),
       {"start 0", "end " + std::to_string(count)}},
      {"destination fails", "/dev/full", RLIM_INFINITY, 0, -ENOSPC, {"start 0", "end 0"}},
      {"destination cut short", "f", 10000, 0, 10000, {"start 0", "end 10000"}},
      {"start refused", "f", RLIM_INFINITY, EIO, -EIO, {"start 0"}},
  };
  int skipped = 0;
  std::string why;
  for (const bool registered : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(registered ? "registered, " : "mapped per call, ") + c.name);
      const int buffer = Buffer(registered, content, &why);
      if (buffer < 0) {
        ++skipped;
        continue;
      }
      const std::string path = c.destination[0] == '/' ? c.destination : dir_ / c.destination;
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 3);
      SetDestination(fd);
      {
        const std::lock_guard<std::mutex> lock(g_seam.mutex);
        g_seam.startError = c.startError;
      }
      struct rlimit old {};
      ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
      const struct rlimit limit = {c.sizeLimit, old.rlim_max};
      void (*oldHandler)(int) = ::signal(SIGXFSZ, SIG_IGN);
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
      const int32_t written = zelkor_write_sync(&ring_, fd, count, buffer);
      ::setrlimit(RLIMIT_FSIZE, &old);
      ::signal(SIGXFSZ, oldHandler);
      EXPECT_EQ(written, c.result);
      EXPECT_EQ(Calls(), c.calls);
      if (c.destination[0] != '/') {
        EXPECT_EQ(Difference(ReadFile(path),
                             content.substr(0, static_cast<size_t>(written > 0 ? written : 0))),
                  "");
      }
      {
        const std::lock_guard<std::mutex> lock(g_seam.mutex);
        g_seam.startError = 0;
      }
      if (registered) {
        EXPECT_EQ(zelkor_unregister_buffer(buffer), 0);
      }
      g_buffer.store(-1);
      ::close(fd);
      ::close(buffer);
    }
  }
  if (skipped != 0) {
    GTEST_SKIP() << "the other cases ran; not made here: " << why;
  }
}

// A registered buffer truncated between its check and its write (here: as the start is taken):
// the kernel's copy from the kept mapping faults, giving a short count or EFAULT and no signal,
// nothing past the buffer's new end reaches the file, and the end still comes.
TEST_F(DmaBufBracket, RegisteredBufferTruncatedUnderItsMappingWritesShortAndStillEnds) {
  const std::string content = Pattern(16 * 4096, 2);
  std::string why;
  const int buffer = Buffer(true, content, &why);
  if (buffer < 0) {
    GTEST_SKIP() << why;
  }
  const std::string path = dir_ / "f";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 3);
  SetDestination(fd);
  {
    const std::lock_guard<std::mutex> lock(g_seam.mutex);
    g_seam.atStart = [buffer] { ASSERT_EQ(::ftruncate(buffer, 3 * 4096), 0); };
  }
  const int32_t written =
      zelkor_write_sync(&ring_, fd, static_cast<uint32_t>(content.size()), buffer);
  EXPECT_TRUE(written == 3 * 4096 || written == -EFAULT) << written;
  const int32_t held = written > 0 ? written : 0;
  EXPECT_THAT(Calls(), ElementsAre("start 0", "end " + std::to_string(held)));
  EXPECT_EQ(Difference(ReadFile(path), content.substr(0, static_cast<size_t>(held))), "");
  EXPECT_EQ(zelkor_unregister_buffer(buffer), 0);
  ::close(fd);
  ::close(buffer);
}

// Any other kind of buffer answers the sync with ENOTTY, which is no failure: a memfd_secret
// taken as it is (this program's seam lets it through to the kernel) writes whole.
TEST_F(DmaBufBracket, EveryOtherKindAnswersEnottyAndIsWrittenWhole) {
  const std::string content = Pattern(10000, 3);
  std::string why;
  const int buffer = SecretBuffer(content);
  if (buffer < 0) {
    GTEST_SKIP() << "memfd_secret is not available or does not map here";
  }
  dma_buf_sync sync{};
  sync.flags = DMA_BUF_SYNC_START | DMA_BUF_SYNC_READ;
  errno = 0;
  EXPECT_EQ(::ioctl(buffer, DMA_BUF_IOCTL_SYNC, &sync), -1);
  EXPECT_EQ(errno, ENOTTY);
  const std::string path = dir_ / "f";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 3);
  EXPECT_EQ(zelkor_write_sync(&ring_, fd, static_cast<uint32_t>(content.size()), buffer),
            static_cast<int32_t>(content.size()));
  EXPECT_EQ(ReadFile(path), content);
  EXPECT_THAT(Calls(), IsEmpty());
  ::close(fd);
  ::close(buffer);
}

}  // namespace
