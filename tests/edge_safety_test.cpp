// Data safety at the edges, on the real kernel: a host that closed its standard descriptors, a
// destination that is a FIFO (with an idle reader, a draining reader, no reader) or a device, a
// buffer that the caller reuses as soon as a call returns, and a buffer descriptor whose offset
// the caller moved. Each case returns at once with exact bytes, or with a refusal and its line,
// and leaves no descriptor behind. Then the ring library's side: a pipe or socket handed in as
// the destination only ever gets copies of the bytes, and the pipe pairs it keeps are reused
// only when empty and only for the ring they were kept for.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <liburing.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log/file_op_log.h"
#include "support/capture_log.h"
#include "support/checks.h"
#include "support/child.h"
#include "support/descriptors_below.h"
#include "support/fresh_service.h"
#include "support/ring_probe.h"
#include "support/ring_test.h"
#include "support/scratch_dir.h"
#include "support/stderr_logger.h"
#include "zelkor/pipe_pool.h"
#include "zelkor/zelkor.h"

namespace {

// Which standard descriptors the host closes, and when.
enum class Stdio {
  kOpen,
  kClosedBeforeSetUp,        // 0, 1 and 2, before the service is set up
  kClosedAfterSetUp,         // 0, 1 and 2, after it
  kErrorClosedAfterSetUp,    // 2 alone, after it
  kInAndErrClosedAfterSetUp  // 0 and 2, after it: a new pipe's write end would land on 2
};

// The standard descriptors that `stdio` closes.
std::vector<int> Closed(Stdio stdio) {
  switch (stdio) {
    case Stdio::kOpen:
      return {};
    case Stdio::kErrorClosedAfterSetUp:
      return {2};
    case Stdio::kInAndErrClosedAfterSetUp:
      return {0, 2};
    default:
      return {0, 1, 2};
  }
}

// What the destination path is.
enum class Dest { kFile, kFifoIdleReader, kFifoDrainingReader, kFifoNoReader, kDevNull };

struct EdgeCase {
  const char* name;
  Stdio stdio;
  Dest dest;
  size_t size;  // Bytes of the memfd buffer; 0: the buffer is /proc/self/cmdline at offset 3.
  int rounds;   // Round 0 is the warm-up, after which the descriptors are counted.
};

bool IsFifo(Dest dest) {
  return dest == Dest::kFifoIdleReader || dest == Dest::kFifoDrainingReader ||
         dest == Dest::kFifoNoReader;
}

// The lines of one round (WriteFile, WriteFileStdio, WriteFileAppend) into `path`.
std::vector<std::string> ExpectedLines(Dest dest, const std::string& path, size_t size) {
  if (!IsFifo(dest)) {
    return {};
  }
  const bool reader = dest != Dest::kFifoNoReader;
  const std::string ring = "E WriteFileUring: zelkor_open_sync failed, fd = " +
                           std::to_string(reader ? -ESPIPE : -ENXIO) + ", file = " + path +
                           ", size = " + std::to_string(size);
  const std::string stdio =
      (reader ? "not a regular file or device, file = " : "fopen failed, file = ") + path;
  return {ring, "E WriteFileStdio: " + stdio, "E WriteFileStdio: " + stdio,
          "E WriteFileAppendStdio: " + stdio};
}

// The reading end of a FIFO, opened without waiting so that a writer's open finds a reader; idle
// until Received(), or drained by a thread all along.
class FifoReader {
 public:
  FifoReader(const std::string& path, bool draining)
      : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
    if (draining) {
      thread_ = std::thread([this] {
        while (!stop_) {
          ReadWhatIsThere();
          ::usleep(100);
        }
      });
    }
  }
  ~FifoReader() {
    Received();
    ::close(fd_);
  }
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Everything the FIFO gave, up to now.
  const std::string& Received() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
    ReadWhatIsThere();
    return text_;
  }

 private:
  void ReadWhatIsThere() {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd_, buf, sizeof(buf))) > 0) {
      text_.append(buf, static_cast<size_t>(n));
    }
  }

  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::string text_;
};

// One case, in a forked child: every round writes a buffer through WriteFile, WriteFileStdio
// and WriteFileAppend, then the caller fills the buffer anew at once.
std::string RunEdgeCase(const EdgeCase& c, const ScratchDir& dir) {
  Checks check;
  const bool fromCmdline = c.size == 0;
  // The buffers are made while descriptors 0-2 are still open: a writable descriptor of the
  // test's own on 2 would take the logger's lines itself.
  const auto rounds = static_cast<size_t>(c.rounds);
  std::vector<std::string> data(rounds);
  std::vector<int> buffers(rounds);
  for (size_t r = 0; r < rounds; ++r) {
    if (fromCmdline) {
      data[r] = ReadFile("/proc/self/cmdline");
      buffers[r] = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
      check.Equal(::lseek(buffers[r], 3, SEEK_SET), off_t{3}, "offset moved");
    } else {
      data[r] = Pattern(c.size, static_cast<unsigned>(r) + 1);
      buffers[r] = MakeMemfd(data[r]);
    }
  }
  const std::string path = c.dest == Dest::kDevNull ? "/dev/null" : dir / "dest";
  if (IsFifo(c.dest) && ::mkfifo(path.c_str(), 0600) != 0) {
    return "mkfifo failed";
  }
  std::unique_ptr<FifoReader> reader;
  if (c.dest == Dest::kFifoIdleReader || c.dest == Dest::kFifoDrainingReader) {
    reader = std::make_unique<FifoReader>(path, c.dest == Dest::kFifoDrainingReader);
    check.True(reader->ok(), "the FIFO's reader opened");
  }

  const bool beforeSetUp = c.stdio == Stdio::kClosedBeforeSetUp;
  for (const int fd : beforeSetUp ? Closed(c.stdio) : std::vector<int>{}) {
    ::close(fd);
  }
  FreshFileOperate service;
  for (const int fd : beforeSetUp ? std::vector<int>{} : Closed(c.stdio)) {
    ::close(fd);
  }
  CaptureLog log;
  std::unique_ptr<StderrLogger> logger;
  if (c.stdio != Stdio::kOpen) {
    logger = std::make_unique<StderrLogger>();
  }
  const int want = IsFifo(c.dest) ? -1 : 0;
  int fdsAfterWarmUp = -1;
  for (size_t r = 0; r < rounds; ++r) {
    const std::string round = "round " + std::to_string(r) + ": ";
    const std::string at = c.dest == Dest::kFile ? path + std::to_string(r) : path;
    std::string& bytes = data[r];
    check.Equal(service.WriteFile(at, buffers[r], Bytes(bytes), bytes.size()), want,
                round + "WriteFile");
    if (c.dest == Dest::kFile) {
      check.Equal(Difference(ReadFile(at), bytes), std::string(),
                  round + "the file after WriteFile");
    }
    check.Equal(service.WriteFileStdio(at, Bytes(bytes), bytes.size()), want,
                round + "WriteFileStdio");
    check.Equal(service.WriteFileAppend(at, buffers[r], Bytes(bytes), bytes.size()), want,
                round + "WriteFileAppend");
    if (c.dest == Dest::kFile) {
      check.Equal(Difference(ReadFile(at), bytes + bytes), std::string(),
                  round + "the file after WriteFileAppend");
    }
    check.Equal(log.Lines(), ExpectedLines(c.dest, at, bytes.size()), round + "lines");
    log.Clear();
    if (fromCmdline) {
      check.Equal(::lseek(buffers[r], 0, SEEK_CUR), off_t{3}, round + "the buffer's offset");
    } else {
      // The caller fills its buffer anew as soon as the calls have returned.
      bytes = Pattern(c.size, 99);
      check.Equal(::pwrite(buffers[r], bytes.data(), bytes.size(), 0),
                  static_cast<ssize_t>(bytes.size()), round + "buffer filled anew");
    }
    if (r == 0) {
      fdsAfterWarmUp = CountOpenFds();
    }
  }
  logger.reset();
  check.Equal(CountOpenFds(), fdsAfterWarmUp, "descriptors after the warm-up");
  if (reader) {
    check.Equal(reader->Received(), std::string(), "what the FIFO's reader got");
  }
  // Nothing of the service's (its rings neither) took the host's standard descriptors.
  for (const int fd : Closed(c.stdio)) {
    check.True(::fcntl(fd, F_GETFD) == -1, "descriptor " + std::to_string(fd) + " stays free");
  }
  for (const int buffer : buffers) {
    ::close(buffer);
  }
  return check.text();
}

TEST(EdgeSafety, EachEdgeReturnsAtOnceWithExactBytesOrARefusal) {
  SKIP_WITHOUT_RINGS();
  constexpr size_t kMiB = 1U << 20;
  const EdgeCase cases[] = {
      {"0-2 closed after set-up, 1 MiB", Stdio::kClosedAfterSetUp, Dest::kFile, kMiB, 6},
      {"0-2 closed after set-up, 4 KiB", Stdio::kClosedAfterSetUp, Dest::kFile, 4096, 6},
      {"0-2 closed before set-up, 1 MiB", Stdio::kClosedBeforeSetUp, Dest::kFile, kMiB, 6},
      {"2 closed after set-up, 4 MiB", Stdio::kErrorClosedAfterSetUp, Dest::kFile, 4 * kMiB, 6},
      {"0 and 2 closed after set-up, 1 MiB", Stdio::kInAndErrClosedAfterSetUp, Dest::kFile, kMiB,
       6},
      {"FIFO, idle reader, buffer reused, 8 KiB", Stdio::kOpen, Dest::kFifoIdleReader, 8192, 2},
      {"FIFO, idle reader, buffer reused, 60000", Stdio::kOpen, Dest::kFifoIdleReader, 60000, 2},
      {"FIFO, draining reader, 4 KiB", Stdio::kOpen, Dest::kFifoDrainingReader, 4096, 2},
      {"FIFO, draining reader, 1 MiB + 3", Stdio::kOpen, Dest::kFifoDrainingReader, kMiB + 3, 2},
      {"FIFO without a reader", Stdio::kOpen, Dest::kFifoNoReader, 4096, 2},
      {"/dev/null, 4 KiB", Stdio::kOpen, Dest::kDevNull, 4096, 2},
      {"/dev/null, 1 MiB + 3", Stdio::kOpen, Dest::kDevNull, kMiB + 3, 2},
      {"/proc/self/cmdline at offset 3", Stdio::kOpen, Dest::kFile, 0, 2},
  };
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ChildOptions options;
    options.alarmSeconds = 20;  // A call that waits fails the case instead of hanging it.
    EXPECT_EQ(RunInChild([&] { return RunEdgeCase(c, dir); }, options), "");
  }
}

// The descriptors of every pipe open in this process, by the pipe's inode.
std::map<ino_t, std::vector<int>> OpenPipes() {
  std::map<ino_t, std::vector<int>> pipes;
  for (int fd = 0; fd < 1024; ++fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
      pipes[st.st_ino].push_back(fd);
    }
  }
  return pipes;
}

// The pipes of `now` that `before` did not have.
std::map<ino_t, std::vector<int>> NewPipes(const std::map<ino_t, std::vector<int>>& before,
                                           const std::map<ino_t, std::vector<int>>& now) {
  std::map<ino_t, std::vector<int>> added;
  for (const auto& [ino, fds] : now) {
    if (before.count(ino) == 0) {
      added[ino] = fds;
    }
  }
  return added;
}

class KeptPipes : public RingTest {
 protected:
  void SetUp() override {
    RingTest::SetUp();
    if (IsSkipped()) {
      return;
    }
    buffer_ = MakeMemfd(content_);
    before_ = OpenPipes();
  }
  void TearDown() override {
    ::close(buffer_);
    RingTest::TearDown();
  }

  // A write large enough for the pipe pair, through `ring`; false unless the file is exact.
  bool WriteThrough(io_uring* ring) {
    const std::string path = dir_ / "out";
    const int fd = zelkor_open_sync(ring, path.c_str(), content_.size(), "w");
    const auto count = static_cast<uint32_t>(content_.size());
    const bool wrote =
        fd > 0 && zelkor_write_sync(ring, fd, count, buffer_) == static_cast<int32_t>(count);
    const bool closed = fd > 0 && zelkor_close_sync(ring, fd) == 0;
    return wrote && closed && ReadFile(path) == content_;
  }
  // The pipes that the library keeps now.
  std::map<ino_t, std::vector<int>> Kept() const { return NewPipes(before_, OpenPipes()); }

  ScratchDir dir_;
  const std::string content_ = Pattern((3U << 20) + 1);
  int buffer_ = -1;
  std::map<ino_t, std::vector<int>> before_;
};

TEST_F(KeptPipes, PairWithBytesLeftInItIsNeverReused) {
#ifndef FILE_OPERATE_OWN_ZELKOR
  GTEST_SKIP() << "needs our own ring library: the pipe pairs it keeps";
#endif
  ASSERT_TRUE(WriteThrough(&ring_));
  const auto kept = Kept();
  ASSERT_EQ(kept.size(), 1U);
  ASSERT_EQ(kept.begin()->second.size(), 2U);
  // Bytes that reached the kept pair from elsewhere (a log line, before descriptors were
  // kept above the standard ones) must never reach a file.
  int writeEnd = -1;
  for (const int fd : kept.begin()->second) {
    if ((::fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY) {
      writeEnd = fd;
    }
  }
  ASSERT_GE(writeEnd, 3);
  ASSERT_EQ(::write(writeEnd, "stale", 5), 5);
  EXPECT_TRUE(WriteThrough(&ring_));
  const auto now = Kept();
  EXPECT_EQ(now.size(), 1U);
  EXPECT_EQ(now.count(kept.begin()->first), 0U) << "the pair with bytes in it is still open";
}

TEST_F(KeptPipes, PairGoesWithItsRing) {
#ifndef FILE_OPERATE_OWN_ZELKOR
  GTEST_SKIP() << "needs our own ring library: the pipe pairs it keeps";
#endif
  ASSERT_TRUE(WriteThrough(&ring_));
  ASSERT_EQ(Kept().size(), 1U);
  const ino_t mine = Kept().begin()->first;
  // Another ring's pair is closed at the first take after that ring is gone.
  io_uring other{};
  ASSERT_EQ(io_uring_queue_init(1, &other, 0), 0);
  ASSERT_TRUE(WriteThrough(&other));
  EXPECT_EQ(Kept().size(), 2U);
  io_uring_queue_exit(&other);
  ASSERT_TRUE(WriteThrough(&ring_));
  auto kept = Kept();
  EXPECT_EQ(kept.size(), 1U);
  EXPECT_EQ(kept.count(mine), 1U) << "the ring's own pair was not reused";

  // A forked child closes its copies of the parent's pairs and makes its own.
  EXPECT_CHILD([&]() -> std::string {
    if (!WriteThrough(&ring_)) {
      return "the child's write";
    }
    return OpenPipes().count(mine) == 0 ? "" : "the child uses the parent's pair";
  });
  ASSERT_TRUE(WriteThrough(&ring_));
  EXPECT_EQ(Kept().count(mine), 1U) << "the child closed the parent's pair";

  // A ring set up again in the same record (and, most likely, the same descriptor and mapping
  // address) is another ring.
  struct stat first {};
  ASSERT_EQ(::fstat(ring_.ring_fd, &first), 0);
  io_uring_queue_exit(&ring_);
  ringUp_ = false;
  ASSERT_EQ(io_uring_queue_init(1, &ring_, 0), 0);
  ringUp_ = true;
  struct stat second {};
  ASSERT_EQ(::fstat(ring_.ring_fd, &second), 0);
  if (first.st_ino == second.st_ino) {
    GTEST_SKIP() << "this kernel gives every ring the same inode: a ring set up again in the "
                    "same place cannot be told from the one before";
  }
  ASSERT_TRUE(WriteThrough(&ring_));
  kept = Kept();
  EXPECT_EQ(kept.size(), 1U);
  EXPECT_EQ(kept.count(mine), 0U) << "the new ring took over the pair of the ring before";
}

// A host that closes every descriptor but its own (as a daemon does) and then makes pipes of its
// own that land at the numbers of a kept pair: the next write neither sends the file's bytes
// through the host's pipes nor closes them, and the host's bytes stay where they were.
TEST_F(KeptPipes, HostsPipesAtTheNumbersOfAKeptPairAreLeftAlone) {
#ifndef FILE_OPERATE_OWN_ZELKOR
  GTEST_SKIP() << "needs our own ring library: the pipe pairs it keeps";
#endif
  for (const bool hostBytes : {true, false}) {
    SCOPED_TRACE(hostBytes ? "the host's pipe holds bytes" : "the host's pipe is empty");
    ASSERT_TRUE(WriteThrough(&ring_));
    const auto kept = Kept();
    ASSERT_EQ(kept.size(), 1U);
    int readEnd = -1;
    int writeEnd = -1;
    for (const int fd : kept.begin()->second) {
      ((::fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY ? writeEnd : readEnd) = fd;
    }
    ASSERT_GE(readEnd, 3);
    ASSERT_GE(writeEnd, 3);
    // The host's pipe, its read end at the pair's read end and its write end at the pair's.
    int host[2];
    ASSERT_EQ(::pipe2(host, O_CLOEXEC), 0);
    ASSERT_EQ(::dup3(host[0], readEnd, O_CLOEXEC), readEnd);
    ASSERT_EQ(::dup3(host[1], writeEnd, O_CLOEXEC), writeEnd);
    ::close(host[0]);
    ::close(host[1]);
    struct stat hostPipe {};
    ASSERT_EQ(::fstat(readEnd, &hostPipe), 0);
    if (hostBytes) {
      ASSERT_EQ(::write(writeEnd, "host", 4), 4);
    }
    EXPECT_TRUE(WriteThrough(&ring_));
    for (const int fd : {readEnd, writeEnd}) {
      struct stat now {};
      EXPECT_TRUE(::fstat(fd, &now) == 0 && now.st_ino == hostPipe.st_ino)
          << "the host's descriptor " << fd << " was closed or replaced";
    }
    int held = -1;
    EXPECT_EQ(::ioctl(readEnd, FIONREAD, &held), 0);
    EXPECT_EQ(held, hostBytes ? 4 : 0) << "bytes went through the host's pipe";
    if (hostBytes) {
      char got[4] = {};
      EXPECT_EQ(::read(readEnd, got, 4), 4);
      EXPECT_EQ(std::string(got, 4), "host");
    }
    ::close(readEnd);
    ::close(writeEnd);
  }
}

// A full pool gives up the pair that has gone unused the longest, not the one a ring has just
// given back.
TEST_F(KeptPipes, FullPoolGivesUpTheLeastRecentlyUsedPair) {
#ifndef FILE_OPERATE_OWN_ZELKOR
  GTEST_SKIP() << "needs our own ring library: the pipe pairs it keeps";
#endif
  std::vector<io_uring> rings(zelkor::kMaxPairs + 1);
  for (io_uring& ring : rings) {
    ASSERT_EQ(io_uring_queue_init(1, &ring, 0), 0);
  }
  std::vector<ino_t> pairOf;  // the pipe kept for each of the first kMaxPairs rings
  for (size_t i = 0; i < zelkor::kMaxPairs; ++i) {
    const auto before = Kept();
    ASSERT_TRUE(WriteThrough(&rings[i]));
    const auto added = NewPipes(before, Kept());
    ASSERT_EQ(added.size(), 1U) << "ring " << i;
    pairOf.push_back(added.begin()->first);
  }
  // The first ring's pair is used again: now the second ring's has gone unused the longest.
  ASSERT_TRUE(WriteThrough(&rings[0]));
  ASSERT_TRUE(WriteThrough(&rings.back()));
  const auto kept = Kept();
  EXPECT_EQ(kept.size(), zelkor::kMaxPairs);
  EXPECT_EQ(kept.count(pairOf[0]), 1U) << "the pair used last was given up";
  EXPECT_EQ(kept.count(pairOf[1]), 0U) << "the pair unused the longest is still kept";
  for (io_uring& ring : rings) {
    io_uring_queue_exit(&ring);
  }
}

TEST_F(KeptPipes, NewPairNeverCarriesALineForDescriptorTwo) {
  // With 0 and 2 closed, a new pipe lands on them, its write end on 2, where a thread of the host
  // writes its lines. Every write here takes a new pair (each through a ring of its own, which
  // goes right after), and none may carry such a line into its file.
  constexpr size_t kRings = 40;
  EXPECT_CHILD([&]() -> std::string {
    std::vector<io_uring> rings(kRings);
    for (io_uring& ring : rings) {
      if (io_uring_queue_init(1, &ring, 0) < 0) {
        return "ring set-up failed";
      }
    }
    ::close(0);
    ::close(2);
    std::string inexact;
    {
      const StderrLogger logger;
      for (size_t i = 0; i < kRings; ++i) {
        if (!WriteThrough(&rings[i])) {
          inexact += " " + std::to_string(i);
        }
        io_uring_queue_exit(&rings[i]);
      }
    }
    return inexact.empty() ? "" : "writes whose file was not exact:" + inexact;
  });
}

TEST(EdgeSafety, PipeOrSocketDestinationGetsCopiesNeverTheBuffersPages) {
  io_uring ring{};
  if (io_uring_queue_init(1, &ring, 0) < 0) {
    GTEST_SKIP() << "io_uring is not available";
  }
  struct Case {
    const char* kind;
    size_t size;
  };
  // 8 KiB and 60000 bytes went through sendfile(2), 200000 through the pipe pair.
  for (const Case& c : {Case{"pipe", 8192}, Case{"pipe", 60000}, Case{"pipe", 200000},
                        Case{"socket", 8192}, Case{"socket", 60000}}) {
    SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.size));
    const std::string first = Pattern(c.size, 1);
    const int buffer = MakeMemfd(first);
    int ends[2];
    if (std::string(c.kind) == "pipe") {
      ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
      ASSERT_GE(::fcntl(ends[1], F_SETPIPE_SZ, 1 << 20), static_cast<int>(c.size));
    } else {
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    }
    EXPECT_EQ(zelkor_write_sync(&ring, ends[1], static_cast<uint32_t>(c.size), buffer),
              static_cast<int32_t>(c.size));
    // The caller fills its buffer anew once the call has returned; the reader comes later.
    const std::string second = Pattern(c.size, 2);
    ASSERT_EQ(::pwrite(buffer, second.data(), second.size(), 0),
              static_cast<ssize_t>(second.size()));
    ::close(ends[1]);
    std::string received;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(ends[0], buf, sizeof(buf))) > 0) {
      received.append(buf, static_cast<size_t>(n));
    }
    EXPECT_TRUE(received == first) << "the reader got " << received.size() << " bytes"
                                   << (received == second ? ", the buffer's new ones" : "");
    ::close(ends[0]);
    ::close(buffer);
  }
  io_uring_queue_exit(&ring);
}

// `rings` threads, each with a ring of its own, write a buffer that takes the pipe pair, all at
// once and many times, each setting a new ring up now and then (so that takes close the pairs
// of rings that are gone while other rings keep theirs). Returns, for each thread, "" when every
// write gave the file exactly, else what went wrong first.
//
// Under ThreadSanitizer each thread keeps one ring up until every thread is done: a take looks at
// the descriptor number of a ring that is gone (fstat(2), then its device and inode), which by
// then may be a file that another thread has opened, and ThreadSanitizer reports that look as a
// race on the descriptor. It reports a pool without its lock at once, without rings going.
std::vector<std::string> WriteAtOnceThroughRingsOfTheirOwn(size_t rings, const ScratchDir& dir) {
#if defined(FILE_OPERATE_TSAN)
  constexpr int kWrites = 200;
  constexpr int kWritesPerRing = kWrites;
#else
  constexpr int kWrites = 600;
  constexpr int kWritesPerRing = 20;
#endif
  constexpr size_t kSize = (64U << 10) + 4097;  // Above what one sendfile(2) takes.
  std::atomic<size_t> ready{0};
  std::atomic<size_t> done{0};
  std::vector<std::string> failures(rings);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < rings; ++t) {
    threads.emplace_back([&, t] {
      const std::string data = Pattern(kSize + t, static_cast<unsigned>(t) + 1);
      const auto count = static_cast<uint32_t>(data.size());
      const std::string path = dir / ("ring" + std::to_string(t));
      const int buffer = MakeMemfd(data);
      ++ready;
      while (ready.load() < rings) {
        std::this_thread::yield();
      }
      bool waited = false;
      const auto waitForAll = [&] {
        if (!waited) {
          waited = true;
          ++done;
          while (done.load() < rings) {
            std::this_thread::yield();
          }
        }
      };
      std::string& failure = failures[t];
      if (buffer < 0) {
        failure = "no buffer";
      }
      for (int i = 0; i < kWrites && failure.empty(); i += kWritesPerRing) {
        io_uring ring{};
        if (io_uring_queue_init(1, &ring, 0) != 0) {
          failure = "ring set-up failed";
          break;
        }
        for (int j = i; j < i + kWritesPerRing && failure.empty(); ++j) {
          const int32_t fd = zelkor_open_sync(&ring, path.c_str(), count, "w");
          const int32_t wrote = fd > 0 ? zelkor_write_sync(&ring, fd, count, buffer) : fd;
          const int32_t closed = fd > 0 ? zelkor_close_sync(&ring, fd) : 0;
          if (wrote != static_cast<int32_t>(count) || closed != 0) {
            failure = "write " + std::to_string(j) + ": " + std::to_string(wrote) + ", close " +
                      std::to_string(closed);
          } else {
            failure = Difference(ReadFile(path), data);
          }
        }
        if (i + kWritesPerRing >= kWrites || !failure.empty()) {
          waitForAll();  // The last ring stays up until every thread is done.
        }
        io_uring_queue_exit(&ring);
      }
      waitForAll();
      ::close(buffer);
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  return failures;
}

TEST_F(KeptPipes, RingsWritingAtOnceLeakNoPairAndMixNoBytes) {
#ifndef FILE_OPERATE_OWN_ZELKOR
  GTEST_SKIP() << "needs our own ring library: the pipe pairs it keeps";
#endif
  // Fewer rings than the pool keeps pairs for, and more (which give up the oldest pairs). Once
  // those rings are gone, the next take closes their pairs: only this ring's stays open.
  for (const size_t rings : {zelkor::kMaxPairs / 2, zelkor::kMaxPairs + 4}) {
    SCOPED_TRACE(std::to_string(rings) + " rings");
    const std::vector<std::string> failures = WriteAtOnceThroughRingsOfTheirOwn(rings, dir_);
    for (size_t t = 0; t < rings; ++t) {
      EXPECT_EQ(failures[t], "") << "ring " << t;
    }
    ASSERT_TRUE(WriteThrough(&ring_));
    const auto kept = Kept();
    EXPECT_EQ(kept.size(), 1U) << "pipes open beside this ring's pair: " << kept.size() - 1;
  }
}

// The ring library keeps the name of a descriptor below 1024 in a slot of its own and a higher
// one in a map under a lock: a host with that many descriptors open writes and removes as any
// other. Its descriptors land at 1023, 1024 and 1025, three of them open at once, through the
// library's calls and through the service; with short names, whose entries are the smallest.
TEST(EdgeSafety, DescriptorsOnBothSidesOf1024WriteAndRemoveExactly) {
  SKIP_WITHOUT_RINGS();
  ScratchDir dir;
  ChildOptions options;
  options.alarmSeconds = 20;  // A lock of the name table left taken hangs the next open.
  EXPECT_CHILD(
      [&]() -> std::string {
        constexpr rlim_t kRoom = 2048;
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        if (limit.rlim_cur < kRoom) {
          const rlimit raised{kRoom, std::max(limit.rlim_max, kRoom)};
          if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
            return std::string(kChildSkip) + "cannot raise RLIMIT_NOFILE to 2048 (" +
                   std::strerror(errno) + ")";
          }
        }
        if (::chdir(dir.path().c_str()) != 0) {
          return "chdir failed";
        }
        Checks check;
        io_uring ring{};
        if (io_uring_queue_init(1, &ring, 0) < 0) {
          return "ring set-up failed";
        }
        FreshFileOperate service;
        CaptureLog log;
        // A small buffer and one that takes the pipe pair, each written through the library's
        // calls and the service's first: the pairs (and the kernel's probe) are made and kept
        // below the descriptors held.
        struct Buffer {
          std::string data;
          int fd;
        };
        Buffer buffers[] = {{Pattern(5000, 1), -1}, {Pattern(300001, 2), -1}};
        for (Buffer& b : buffers) {
          b.fd = MakeMemfd(b.data);
          const int fd = zelkor_open_sync(&ring, "warm", b.data.size(), "w");
          check.Equal(zelkor_write_sync(&ring, fd, static_cast<uint32_t>(b.data.size()), b.fd),
                      static_cast<int32_t>(b.data.size()), "warm-up write");
          check.Equal(zelkor_close_sync(&ring, fd), 0, "warm-up close");
          check.Equal(service.WriteFile("warm", b.fd, nullptr, b.data.size()), 0, "warm-up");
        }
        check.Equal(service.RemoveFile("warm"), 0, "warm-up removal");
        log.Clear();
        const int fdsAfterWarmUp = CountOpenFds();
        const char* const names[] = {"a", "b", "c"};
        for (const int first : {1023, 1024, 1025}) {
          const std::string at = "from " + std::to_string(first) + ": ";
          {
            const DescriptorsBelow held(first);
            check.True(held.ok(), at + "the descriptors below are held");
            // Three files open at once, written twice each (the second write starts at the start
            // again), closed in another order.
            int fds[3];
            for (int i = 0; i < 3; ++i) {
              const Buffer& b = buffers[i % 2];
              fds[i] = zelkor_open_sync(&ring, names[i], b.data.size(), "w");
              check.Equal(fds[i], first + i, at + "open w " + names[i]);
            }
            for (int round = 0; round < 2; ++round) {
              for (int i = 0; i < 3; ++i) {
                const Buffer& b = buffers[i % 2];
                check.Equal(
                    zelkor_write_sync(&ring, fds[i], static_cast<uint32_t>(b.data.size()), b.fd),
                    static_cast<int32_t>(b.data.size()), at + "write " + names[i]);
              }
            }
            for (const int i : {1, 0, 2}) {
              check.Equal(zelkor_close_sync(&ring, fds[i]), 0, at + "close " + names[i]);
              check.True(::fcntl(fds[i], F_GETFD) == -1, at + "closed " + names[i]);
            }
            for (int i = 0; i < 3; ++i) {
              check.Equal(Difference(ReadFile(names[i]), buffers[i % 2].data), std::string(),
                          at + "file " + names[i]);
            }
            // Removed by name through path descriptors at the same numbers.
            for (int i = 0; i < 3; ++i) {
              fds[i] = zelkor_open_sync(&ring, names[i], buffers[i % 2].data.size(), "r");
              check.Equal(fds[i], first + i, at + "open r " + names[i]);
            }
            for (const int i : {2, 0, 1}) {
              check.Equal(zelkor_remove_sync(&ring, fds[i]), 0, at + "remove " + names[i]);
              check.True(::fcntl(fds[i], F_GETFD) == -1, at + "released " + names[i]);
              check.True(::access(names[i], F_OK) != 0, at + "removed " + names[i]);
            }
            // The service's opens land at `first`; without `addr`, only its rings can write.
            for (const Buffer& b : buffers) {
              check.Equal(service.WriteFile("s", b.fd, nullptr, b.data.size()), 0,
                          at + "WriteFile");
              check.Equal(Difference(ReadFile("s"), b.data), std::string(), at + "file s");
            }
            check.Equal(service.RemoveFile("s"), 0, at + "RemoveFile");
            check.True(::access("s", F_OK) != 0, at + "removed s");
            check.Equal(log.Lines(), std::vector<std::string>{"I RemoveFile: begin remove file[s]"},
                        at + "lines");
            log.Clear();
          }
          check.Equal(CountOpenFds(), fdsAfterWarmUp, at + "descriptors afterwards");
        }
        for (const Buffer& b : buffers) {
          ::close(b.fd);
        }
        io_uring_queue_exit(&ring);
        return check.text();
      },
      options);
}

}  // namespace
