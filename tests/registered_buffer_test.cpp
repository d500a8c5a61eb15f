// Registered buffers on the real kernel: a registered buffer's writes are its bytes exactly, a
// number closed and reused for another buffer writes the new one, a buffer shrunk below the count
// gives a short result, an unregistration waits for the writes that use the buffer (eight
// writers, under ThreadSanitizer too) and never unmaps under one, a fork(2) child's writes and
// unregistrations are its own, and registrations beyond the bound or of descriptors that do not
// map are refused, changing nothing. Also the mapped route of a hugetlb memfd, which leaves no
// mapping behind.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <liburing.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "file_operate/FileOperate.h"
#include "support/buffer_mappings.h"
#include "support/capture_log.h"
#include "support/checks.h"
#include "support/child.h"
#include "support/ring_probe.h"
#include "support/ring_test.h"
#include "support/scratch_dir.h"
#include "zelkor/zelkor.h"

namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

bool RingLibraryRegisters() {
  return &zelkor_register_buffer != nullptr && &zelkor_unregister_buffer != nullptr;
}

constexpr const char* kNoRegistration =
    "the ring library has no zelkor_register_buffer: every write goes unregistered";

// A descriptor opened for writing a file from its start, as the service's open would.
int OpenDestination(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

// Rings for the threads of a test, made and torn down by the test's own thread: a ring torn down
// while other threads open files would have its number reused under the ring library's look at
// the rings that its pipe pairs were made for.
// Waits until the pipe whose read end is `readEnd` holds a pipeful: a write into it is in flight.
void WaitUntilFull(int readEnd) {
  for (int held = 0; held < 65536;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(::ioctl(readEnd, FIONREAD, &held), 0);
  }
}

// The next `count` bytes of the pipe whose read end is `readEnd` (fewer if it ends first).
std::string ReadBytes(int readEnd, size_t count) {
  std::string got;
  std::vector<char> chunk(1U << 16);
  while (got.size() < count) {
    const ssize_t n = ::read(readEnd, chunk.data(), chunk.size());
    if (n <= 0) {
      break;
    }
    got.append(chunk.data(), static_cast<size_t>(n));
  }
  return got;
}

class RingsFor {
 public:
  explicit RingsFor(size_t count) : rings_(count) {
    for (io_uring& ring : rings_) {
      ready_ = ready_ && io_uring_queue_init(1, &ring, 0) == 0;
      made_ += ready_ ? 1 : 0;
    }
  }
  ~RingsFor() {
    for (size_t i = 0; i < made_; ++i) {
      io_uring_queue_exit(&rings_[i]);
    }
  }
  RingsFor(const RingsFor&) = delete;
  RingsFor& operator=(const RingsFor&) = delete;

  bool ready() const { return ready_; }
  io_uring* get(size_t i) { return &rings_[i]; }

 private:
  std::vector<io_uring> rings_;
  size_t made_ = 0;
  bool ready_ = true;
};

class RegisteredBuffer : public RingTest {
 protected:
  void SetUp() override {
    RingTest::SetUp();
    if (IsSkipped()) {
      return;
    }
    if (!RingLibraryRegisters()) {
      GTEST_SKIP() << kNoRegistration;
    }
  }

  // zelkor_write_sync of `count` bytes of `buffer` into a new file at `path`.
  int32_t WriteThrough(const std::string& path, int buffer, size_t count) {
    const int fd = OpenDestination(path);
    if (fd < 0) {
      return -errno;
    }
    const int32_t written = zelkor_write_sync(&ring_, fd, static_cast<uint32_t>(count), buffer);
    ::close(fd);
    return written;
  }

  ScratchDir dir_;
};

TEST_F(RegisteredBuffer, WritesAreTheBuffersBytesExactly) {
  const struct {
    const char* name;
    size_t buffer;
    size_t count;
  } cases[] = {
      {"one byte", 1, 1},
      {"4 KiB", 4096, 4096},
      {"part of a page", 4096, 1000},
      {"64 KiB and a byte", (64U << 10) + 1, (64U << 10) + 1},
      {"3 MiB and 7 bytes", (3U << 20) + 7, (3U << 20) + 7},
      {"the first half", 1U << 20, 512U << 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = Pattern(c.buffer, 3);
    const int buffer = MakeMemfd(content);
    ASSERT_GE(buffer, 3);
    ASSERT_EQ(zelkor_register_buffer(buffer), 0);
    EXPECT_EQ(MappingsOf(buffer), 1);
    const std::string path = dir_ / "f";
    for (int round = 0; round < 2; ++round) {  // The kept mapping, used again.
      EXPECT_EQ(WriteThrough(path, buffer, c.count), static_cast<int32_t>(c.count));
      EXPECT_EQ(Difference(ReadFile(path), content.substr(0, c.count)), "");
    }
    EXPECT_EQ(zelkor_unregister_buffer(buffer), 0);
    EXPECT_EQ(MappingsOf(buffer), 0) << "the mapping outlived the unregistration";
    EXPECT_EQ(zelkor_unregister_buffer(buffer), -ENOENT);
    ::close(buffer);
  }
}

TEST_F(RegisteredBuffer, NumberClosedAndReusedWritesTheNewBuffer) {
  const std::string first = Pattern(256U << 10, 1);
  const std::string second = Pattern(256U << 10, 2);
  const int buffer = MakeMemfd(first);
  ASSERT_GE(buffer, 3);
  ASSERT_EQ(zelkor_register_buffer(buffer), 0);
  // Closed without being unregistered, and the number taken by another buffer.
  const int other = MakeMemfd(second);
  ASSERT_GE(other, 3);
  ASSERT_EQ(::dup2(other, buffer), buffer);
  ::close(other);
  const std::string path = dir_ / "f";
  for (const size_t count : {size_t{4096}, second.size()}) {
    SCOPED_TRACE(count);
    EXPECT_EQ(WriteThrough(path, buffer, count), static_cast<int32_t>(count));
    EXPECT_EQ(Difference(ReadFile(path), second.substr(0, count)), "");
  }
  // Registered again, the number's old mapping goes and the new buffer is written from its own.
  EXPECT_EQ(MappingsOf(buffer), 0);
  ASSERT_EQ(zelkor_register_buffer(buffer), 0);
  EXPECT_EQ(MappingsOf(buffer), 1);
  EXPECT_EQ(WriteThrough(path, buffer, second.size()), static_cast<int32_t>(second.size()));
  EXPECT_EQ(Difference(ReadFile(path), second), "");
  EXPECT_EQ(zelkor_unregister_buffer(buffer), 0);
  EXPECT_EQ(zelkor_unregister_buffer(buffer), -ENOENT) << "the old entry was left behind";
  ::close(buffer);
}

TEST_F(RegisteredBuffer, BufferShrunkBelowTheCountWritesShortAndNeverBeyond) {
  const std::string content = Pattern(64U << 10, 4);
  const int buffer = MakeMemfd(content);
  ASSERT_GE(buffer, 3);
  ASSERT_EQ(zelkor_register_buffer(buffer), 0);
  // Cut inside a page, whose bytes past the end a mapping would still read (as zeros).
  ASSERT_EQ(::ftruncate(buffer, 5000), 0);
  const std::string path = dir_ / "f";
  EXPECT_EQ(WriteThrough(path, buffer, content.size()), 5000);
  EXPECT_EQ(Difference(ReadFile(path), content.substr(0, 5000)), "");
  // Grown again past what was mapped: the bytes beyond the mapping are the file's, read anew.
  ASSERT_EQ(::ftruncate(buffer, static_cast<off_t>(2 * content.size())), 0);
  EXPECT_EQ(WriteThrough(path, buffer, 2 * content.size()),
            static_cast<int32_t>(2 * content.size()));
  EXPECT_EQ(Difference(ReadFile(path),
                       content.substr(0, 5000) + std::string(2 * content.size() - 5000, '\0')),
            "");
  EXPECT_EQ(zelkor_unregister_buffer(buffer), 0);
  ::close(buffer);
}

// The kernel's copy from a kept mapping whose file was cut short under it faults inside write(2):
// a short count or EFAULT, never SIGBUS, and nothing past the file's end. (What the registered
// route relies on when a buffer is truncated between its check and its write.)
TEST(KeptMapping, TruncatedUnderTheMappingWritesShortWithoutASignal) {
  const std::string content = Pattern(16 * 4096, 5);
  const int buffer = MakeMemfd(content);
  ASSERT_GE(buffer, 3);
  void* map = ::mmap(nullptr, content.size(), PROT_READ, MAP_SHARED | MAP_POPULATE, buffer, 0);
  ASSERT_NE(map, MAP_FAILED);
  ASSERT_EQ(::ftruncate(buffer, 3 * 4096), 0);
  const ScratchDir dir;
  const int fd = OpenDestination(dir / "f");
  ASSERT_GE(fd, 3);
  errno = 0;
  const ssize_t n = ::write(fd, map, content.size());
  const int error = errno;
  ::close(fd);
  EXPECT_TRUE(n == 3 * 4096 || (n < 0 && error == EFAULT)) << n << " " << error;
  EXPECT_EQ(Difference(ReadFile(dir / "f"), content.substr(0, n < 0 ? 0 : 3 * 4096)), "");
  ::munmap(map, content.size());
  ::close(buffer);
}

// Eight threads write the registered buffer, each through its own ring, while it is unregistered
// and registered again and again: every write is whole and exact, from the kept mapping or from
// the buffer itself, and the last unregistration leaves no mapping.
TEST_F(RegisteredBuffer, UnregisteringWhileEightThreadsWriteNeverUnmapsUnderAWrite) {
  const std::string content = Pattern(1U << 20, 6);
  const int buffer = MakeMemfd(content);
  ASSERT_GE(buffer, 3);
  ASSERT_EQ(zelkor_register_buffer(buffer), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  // Rings of their own, up until every writer is done.
  RingsFor rings(8);
  ASSERT_TRUE(rings.ready());
  std::vector<std::future<std::string>> writers;
  for (int t = 0; t < 8; ++t) {
    writers.push_back(std::async(std::launch::async, [&, t] {
      io_uring* ring = rings.get(static_cast<size_t>(t));
      const std::string path = dir_ / ("w" + std::to_string(t));
      const size_t counts[] = {4096, 100000, content.size()};
      std::string bad;
      for (int i = 0; bad.empty() && (i < 12 || !stop.load()); ++i) {
        const size_t count = counts[i % 3];
        const int fd = OpenDestination(path);
        const int32_t written = zelkor_write_sync(ring, fd, static_cast<uint32_t>(count), buffer);
        ::close(fd);
        if (written != static_cast<int32_t>(count)) {
          bad = "wrote " + std::to_string(written) + " of " + std::to_string(count);
        } else if (ReadFile(path) != content.substr(0, count)) {
          bad = "other bytes than the buffer's, count " + std::to_string(count);
        }
        writes.fetch_add(1);
      }
      return bad;
    }));
  }
  for (int round = 0; round < 20; ++round) {
    while (writes.load() < round * 4) {
      std::this_thread::yield();
    }
    ASSERT_EQ(zelkor_unregister_buffer(buffer), 0);
    ASSERT_EQ(zelkor_register_buffer(buffer), 0);
  }
  ASSERT_EQ(zelkor_unregister_buffer(buffer), 0);
  stop.store(true);
  for (auto& writer : writers) {
    EXPECT_EQ(writer.get(), "");
  }
  EXPECT_EQ(MappingsOf(buffer), 0);
  ::close(buffer);
}

// A write that cannot finish (into a full pipe that nobody reads yet) holds the buffer: its
// unregistration waits for it and keeps the mapping until it is done.
TEST_F(RegisteredBuffer, UnregistrationWaitsForTheWriteInFlight) {
  const std::string content = Pattern(1U << 20, 7);
  const int buffer = MakeMemfd(content);
  ASSERT_GE(buffer, 3);
  ASSERT_EQ(zelkor_register_buffer(buffer), 0);
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  RingsFor rings(1);
  ASSERT_TRUE(rings.ready());
  auto writer = std::async(std::launch::async, [&] {
    return static_cast<int>(
        zelkor_write_sync(rings.get(0), pipeFds[1], static_cast<uint32_t>(content.size()), buffer));
  });
  WaitUntilFull(pipeFds[0]);  // The write is in flight.
  auto unregistered =
      std::async(std::launch::async, [&] { return zelkor_unregister_buffer(buffer); });
  EXPECT_EQ(unregistered.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "the unregistration did not wait for the write";
  EXPECT_EQ(MappingsOf(buffer), 1);
  const std::string got = ReadBytes(pipeFds[0], content.size());
  EXPECT_EQ(writer.get(), static_cast<int>(content.size()));
  EXPECT_EQ(unregistered.get(), 0);
  EXPECT_EQ(Difference(got, content), "");
  EXPECT_EQ(MappingsOf(buffer), 0);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  ::close(buffer);
}

// A fork(2) child inherits the registration with the mapping: its writes are the buffer's bytes,
// its unregistration is its own (it does not wait for a write that the parent has in flight, and
// leaves the parent's registration alone), and a number it reuses writes its new buffer.
TEST_F(RegisteredBuffer, ForkChildWritesAndUnregistersItsOwn) {
  const std::string content = Pattern(512U << 10, 8);
  const int buffer = MakeMemfd(content);
  ASSERT_GE(buffer, 3);
  ASSERT_EQ(zelkor_register_buffer(buffer), 0);
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  // A write of the parent's in flight across the fork.
  RingsFor rings(1);
  ASSERT_TRUE(rings.ready());
  auto writer = std::async(std::launch::async, [&] {
    return static_cast<int>(
        zelkor_write_sync(rings.get(0), pipeFds[1], static_cast<uint32_t>(content.size()), buffer));
  });
  WaitUntilFull(pipeFds[0]);
  const std::string path = dir_ / "child";
  ChildOptions options;
  options.alarmSeconds = 20;  // An unregistration that waits for the parent's write hangs.
  EXPECT_CHILD(
      [&] {
        Checks checks;
        io_uring ring{};
        if (io_uring_queue_init(1, &ring, 0) < 0) {
          return std::string(kChildSkip) + "no ring in the child";
        }
        const auto write = [&](size_t count) {
          const int fd = OpenDestination(path);
          const int32_t n = zelkor_write_sync(&ring, fd, static_cast<uint32_t>(count), buffer);
          ::close(fd);
          return n;
        };
        checks.Equal(write(content.size()), static_cast<int32_t>(content.size()), "registered");
        checks.True(ReadFile(path) == content, "registered write's bytes");
        checks.Equal(zelkor_unregister_buffer(buffer), 0, "unregistration");
        checks.Equal(MappingsOf(buffer), 0, "mappings after the unregistration");
        checks.Equal(write(content.size()), static_cast<int32_t>(content.size()), "unregistered");
        checks.True(ReadFile(path) == content, "unregistered write's bytes");
        const std::string other = Pattern(content.size(), 9);
        const int next = MakeMemfd(other);
        checks.True(next >= 0 && ::dup2(next, buffer) == buffer, "dup2");
        checks.Equal(zelkor_register_buffer(buffer), 0, "registration of the new buffer");
        checks.Equal(write(other.size()), static_cast<int32_t>(other.size()), "new buffer");
        checks.True(ReadFile(path) == other, "new buffer's bytes");
        io_uring_queue_exit(&ring);
        return checks.text();
      },
      options);
  const std::string got = ReadBytes(pipeFds[0], content.size());
  EXPECT_EQ(writer.get(), static_cast<int>(content.size()));
  EXPECT_EQ(Difference(got, content), "");
  EXPECT_EQ(MappingsOf(buffer), 1) << "the child's unregistration reached the parent";
  EXPECT_EQ(zelkor_unregister_buffer(buffer), 0);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  ::close(buffer);
}

TEST_F(RegisteredBuffer, RegistrationsThatCannotBeKeptAreRefusedAndChangeNothing) {
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
  const int empty = MakeMemfd("");
  const int full = MakeMemfd("bytes");
  char name[] = "/proc/self/fd/NNNNNNNNNN";
  std::snprintf(name, sizeof(name), "/proc/self/fd/%d", full);
  const int writeOnly = ::open(name, O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writeOnly, 3);
  const struct {
    const char* name;
    int fd;
    int error;
  } cases[] = {
      {"a pipe", pipeFds[0], -ENODEV},    {"a socket", sockets[0], -ENODEV},
      {"not open", 1000, -EBADF},         {"empty", empty, -EINVAL},
      {"write-only", writeOnly, -EACCES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zelkor_register_buffer(c.fd), c.error);
    EXPECT_EQ(zelkor_unregister_buffer(c.fd), -ENOENT);
  }
  ASSERT_EQ(zelkor_register_buffer(full), 0);
  EXPECT_EQ(zelkor_register_buffer(full), -EEXIST);
  EXPECT_EQ(MappingsOf(full), 1);
  EXPECT_EQ(zelkor_unregister_buffer(full), 0);
  for (const int fd : {pipeFds[0], pipeFds[1], sockets[0], sockets[1], empty, full, writeOnly}) {
    ::close(fd);
  }
}

// The service: a registered buffer's write goes through without a line, as does a registration
// with a ring library that has none; refusals give -1 with one ERROR line; the bound holds,
// changing nothing.
class ServiceRegistration : public ::testing::Test {
 protected:
  FileOperate& service_ = FileOperate::GetInstance();
  ScratchDir dir_;
};

TEST_F(ServiceRegistration, RegisteredWritesAreExactAndUnregisteredOnesUnchanged) {
  std::string content = Pattern(300000, 10);
  const int buffer = MakeMemfd(content);
  ASSERT_GE(buffer, 3);
  const std::string path = dir_ / "f";
  {
    const CaptureLog log;
    // Also with a ring library that has no registration, which keeps nothing.
    EXPECT_EQ(service_.RegisterBuffer(buffer), 0);
    EXPECT_EQ(service_.WriteFile(path, buffer, Bytes(content), content.size()), 0);
    EXPECT_EQ(Difference(ReadFile(path), content), "");
    EXPECT_EQ(service_.UnregisterBuffer(buffer), 0);
    EXPECT_EQ(service_.WriteFile(path, buffer, Bytes(content), content.size()), 0);
    EXPECT_EQ(Difference(ReadFile(path), content), "");
    // Where the kernel gives no rings, each write says so before its standard I/O.
    if (RingsAvailable()) {
      EXPECT_THAT(log.Lines(), IsEmpty());
    } else {
      EXPECT_THAT(log.Lines(), Each("E WriteFileUring: uring init failed"));
    }
  }
  ::close(buffer);
}

TEST_F(ServiceRegistration, RefusalsGiveOneErrorLineAndTheBoundChangesNothing) {
  if (!RingLibraryRegisters()) {
    GTEST_SKIP() << kNoRegistration;
  }
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  {
    const CaptureLog log;
    EXPECT_EQ(service_.RegisterBuffer(pipeFds[0]), -1);
    EXPECT_EQ(service_.UnregisterBuffer(pipeFds[0]), -1);
    EXPECT_THAT(
        log.Lines(),
        ElementsAre("E RegisterBuffer: zelkor_register_buffer failed, ret = " +
                        std::to_string(-ENODEV) + ", bufferFd = " + std::to_string(pipeFds[0]),
                    "E UnregisterBuffer: zelkor_unregister_buffer failed, ret = " +
                        std::to_string(-ENOENT) + ", bufferFd = " + std::to_string(pipeFds[0])));
  }
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);

  std::vector<int> pool;
  std::vector<std::string> bytes;
  for (int i = 0;; ++i) {
    bytes.push_back(Pattern(4096, 20 + static_cast<unsigned>(i)));
    const int fd = MakeMemfd(bytes.back());
    ASSERT_GE(fd, 3);
    pool.push_back(fd);
    const CaptureLog log;
    if (service_.RegisterBuffer(fd) != 0) {
      EXPECT_THAT(log.Lines(),
                  ElementsAre("E RegisterBuffer: zelkor_register_buffer failed, "
                              "ret = " +
                              std::to_string(-ENOSPC) + ", bufferFd = " + std::to_string(fd)));
      break;
    }
    ASSERT_LT(i, 4096) << "no bound";
  }
  const int refused = pool.back();
  EXPECT_EQ(MappingsOf(refused), 0);
  // Every buffer that was taken is still registered and written exactly; the refused one too.
  for (size_t i = 0; i < pool.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string path = dir_ / "f";
    EXPECT_EQ(service_.WriteFile(path, pool[i], Bytes(bytes[i]), bytes[i].size()), 0);
    EXPECT_EQ(ReadFile(path), bytes[i]);
    EXPECT_EQ(zelkor_unregister_buffer(pool[i]), pool[i] == refused ? -ENOENT : 0);
    ::close(pool[i]);
  }
}

// The mapped route (a hugetlb memfd neither splices nor is sent) with a count that is not a
// multiple of the huge page: the call's mapping is gone once it returns, and a registered
// hugetlb buffer's mapping goes with its unregistration.
TEST(HugetlbBuffer, MappedRouteLeavesNoMappingBehind) {
  const HugePages pages(4);
  if (!pages.ready()) {
    GTEST_SKIP() << pages.why();
  }
  io_uring ring{};
  if (const int ret = io_uring_queue_init(1, &ring, 0); ret < 0) {
    GTEST_SKIP() << "io_uring is not available: " << ret;
  }
  const std::string content = Pattern(2U << 20, 11);
  const int buffer = HugePages::Memfd(content.size(), content);
  ASSERT_GE(buffer, 3) << "no hugetlb memfd from the huge pages reserved";
  const ScratchDir dir;
  const std::string path = dir / "f";
  const auto write = [&](size_t count) {
    const int fd = OpenDestination(path);
    const int32_t n = zelkor_write_sync(&ring, fd, static_cast<uint32_t>(count), buffer);
    ::close(fd);
    return n;
  };
  for (const size_t count : {size_t{1} << 20, size_t{4096}, size_t{100}, content.size()}) {
    SCOPED_TRACE(count);
    EXPECT_EQ(write(count), static_cast<int32_t>(count));
    EXPECT_EQ(Difference(ReadFile(path), content.substr(0, count)), "");
    EXPECT_EQ(MappingsOf(buffer), 0) << "the call's mapping was left behind";
  }
  // A destination that fails the write: the mapping goes on that way out too.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 3);
  EXPECT_EQ(zelkor_write_sync(&ring, full, 1U << 20, buffer), -ENOSPC);
  ::close(full);
  EXPECT_EQ(MappingsOf(buffer), 0) << "the mapping of a failed write was left behind";
  if (RingLibraryRegisters()) {
    ASSERT_EQ(zelkor_register_buffer(buffer), 0);
    EXPECT_EQ(MappingsOf(buffer), 1);
    EXPECT_EQ(write(1U << 20), 1 << 20);
    EXPECT_EQ(Difference(ReadFile(path), content.substr(0, 1U << 20)), "");
    EXPECT_EQ(zelkor_unregister_buffer(buffer), 0);
    EXPECT_EQ(MappingsOf(buffer), 0) << "the registered mapping outlived its unregistration";
  }
  ::close(buffer);
  io_uring_queue_exit(&ring);
}

}  // namespace
