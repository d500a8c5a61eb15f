// Whole-file writes and appends on real io_uring and real files.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "file_operate/FileOperate.h"
#include "support/capture_log.h"
#include "support/ring_probe.h"
#include "support/scratch_dir.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

class Write : public ::testing::Test {
 protected:
  void SetUp() override { ::remove(path_.c_str()); }
  FileOperate& service_ = FileOperate::GetInstance();
  ScratchDir dir_;
  const std::string path_ = dir_ / "frame.raw";
  CaptureLog log_;
};

TEST_F(Write, BufferFromMemfdReachesTheFileThroughTheRing) {
  SKIP_WITHOUT_RINGS();
  std::string data = Pattern(5 * (1 << 20) + 3);
  const int fd = MakeMemfd(data);
  ASSERT_GE(fd, 0);
  // The write ring keeps one empty pipe pair for large buffers: count after it exists.
  ASSERT_EQ(service_.WriteFile(path_, fd, nullptr, data.size()), 0);
  const int before = CountOpenFds();
  // addr null: only the ring path can have written the bytes.
  EXPECT_EQ(service_.WriteFile(path_, fd, nullptr, data.size()), 0);
  EXPECT_EQ(ReadFile(path_), data);
  EXPECT_EQ(CountOpenFds(), before);
  EXPECT_THAT(log_.Lines(), IsEmpty());
  ::close(fd);
}

TEST_F(Write, BadBufferDescriptorFallsBackToStdioForTheWholeFile) {
  SKIP_WITHOUT_RINGS();
  std::string data = Pattern(100000);
  struct Case {
    const char* name;
    int bufferFd;
    const char* ringLine;
  };
  const int shortFd = MakeMemfd(data.substr(0, 1000));
  const int directoryFd = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  MakeFile(dir_ / "writeonly", data);
  const int writeOnlyFd = ::open((dir_ / "writeonly").c_str(), O_WRONLY | O_CLOEXEC);
  const Case cases[] = {
      {"invalid descriptor", -1, "zelkor_write_sync failed, ret = -9, file = "},
      {"closed descriptor", 1000, "zelkor_write_sync failed, ret = -9, file = "},
      {"buffer too short", shortFd, "zelkor_write_sync failed, ret = 1000, file = "},
      {"directory", directoryFd, "zelkor_write_sync failed, ret = -21, file = "},
      {"write-only descriptor", writeOnlyFd, "zelkor_write_sync failed, ret = -9, file = "},
  };
  // Once it has moved a large buffer, the ring path keeps a pipe pair for its write ring: let it
  // make that pair before the descriptors are counted.
  const int goodFd = MakeMemfd(data);
  ASSERT_EQ(service_.WriteFile(path_, goodFd, Bytes(data), data.size()), 0);
  ::close(goodFd);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeFile(path_, std::string(200000, 'o'));
    log_.Clear();
    const int fds = CountOpenFds();
    EXPECT_EQ(service_.WriteFile(path_, c.bufferFd, Bytes(data), data.size()), 0);
    EXPECT_EQ(CountOpenFds(), fds);
    EXPECT_EQ(ReadFile(path_), data);
    EXPECT_THAT(log_.Lines(), ElementsAre("E WriteFileUring: " + std::string(c.ringLine) + path_ +
                                          ", size = 100000"));
  }
  ::close(shortFd);
  ::close(directoryFd);
  ::close(writeOnlyFd);
}

TEST_F(Write, BothPathsFailingReturnsMinusOneRingLinesFirst) {
  SKIP_WITHOUT_RINGS();
  std::string data = "abc";
  const std::string path = dir_ / "missing/f";
  EXPECT_EQ(service_.WriteFile(path, -1, Bytes(data), data.size()), -1);
  EXPECT_THAT(log_.Lines(),
              ElementsAre("E WriteFileUring: zelkor_open_sync failed, fd = -2, file = " + path +
                              ", size = 3",
                          "E WriteFileStdio: fopen failed, file = " + path));
}

// A small whole-file write sits in the stream's buffer until fclose: on a full device only
// fclose sees the failure, and the data is lost. An append is unbuffered, so its fwrite fails.
TEST_F(Write, FullDeviceFailsOnEveryBackEnd) {
  SKIP_WITHOUT_RINGS();
  std::string data = "abc";
  const int buffer = MakeMemfd(data);
  EXPECT_EQ(service_.WriteFileStdio("/dev/full", Bytes(data), data.size()), -1);
  EXPECT_EQ(service_.WriteFileAppendStdio("/dev/full", Bytes(data), data.size()), -1);
  EXPECT_EQ(service_.WriteFileUring("/dev/full", buffer, data.size()), -1);
  EXPECT_EQ(service_.WriteFile("/dev/full", buffer, Bytes(data), data.size()), -1);
  EXPECT_THAT(log_.Lines(),
              ElementsAre("E WriteFileStdio: fclose failed, file = /dev/full",
                          "E WriteFileAppendStdio: fwrite failed, writeSize = 0, inputSize = 3, "
                          "file = /dev/full",
                          "E WriteFileUring: zelkor_write_sync failed, ret = -28, file = "
                          "/dev/full, size = 3",
                          "E WriteFileUring: zelkor_write_sync failed, ret = -28, file = "
                          "/dev/full, size = 3",
                          "E WriteFileStdio: fclose failed, file = /dev/full"));
  ::close(buffer);
}

TEST_F(Write, ShortFwriteIsLoggedOnceWithBothCounts) {
  // A file size limit makes the kernel refuse the bytes past it.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{10000, 10000};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::string data = Pattern(1 << 20);
    log_.Clear();
    const int ret = service_.WriteFileStdio(path_, Bytes(data), data.size());
    const std::vector<std::string> lines = log_.Lines();
    const std::string want = "E WriteFileStdio: fwrite failed, writeSize = ";
    const std::string tail = ", inputSize = 1048576, file = " + path_;
    const bool ok = ret == -1 && lines.size() == 1 && lines[0].rfind(want, 0) == 0 &&
                    lines[0].size() > tail.size() &&
                    lines[0].compare(lines[0].size() - tail.size(), tail.size(), tail) == 0;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(Write, AppendAddsToTheEndAndCreatesMissingFiles) {
  std::string one = "one,";
  std::string two = "two";
  EXPECT_EQ(service_.WriteFileAppend(path_, -1, Bytes(one), one.size()), 0);
  EXPECT_EQ(service_.WriteFileAppend(path_, -1, Bytes(two), two.size()), 0);
  EXPECT_EQ(ReadFile(path_), "one,two");
  EXPECT_EQ(service_.WriteFileAppendStdio(path_, Bytes(two), 0), 0);
  EXPECT_EQ(ReadFile(path_), "one,two");
  const std::string fresh = dir_ / "fresh";
  EXPECT_EQ(service_.WriteFileAppendStdio(fresh, Bytes(two), 0), 0);
  EXPECT_EQ(ReadFile(fresh), "");
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

// Record `seq` of thread `t`, `size` bytes, told apart from every other record by its head.
std::string Record(int t, int seq, size_t size) {
  std::string r(size, static_cast<char>('a' + t));
  const std::string head = "t" + std::to_string(t) + " s" + std::to_string(seq) + "|";
  r.replace(0, std::min(head.size(), size), head.substr(0, size));
  return r;
}

TEST_F(Write, ConcurrentAppendsKeepEveryRecordWhole) {
  // Sizes below, at and above the stream's 4096-byte buffer, and odd multiples of none.
  const size_t sizes[] = {100, 4096, 4097, 5000, 100000};
  constexpr int kThreads = 8;
  for (const size_t size : sizes) {
    SCOPED_TRACE(size);
    const int records = static_cast<int>(std::min<size_t>(300, (8u << 20) / (size * kThreads)));
    const std::string path = dir_ / ("journal" + std::to_string(size));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int seq = 0; seq < records; ++seq) {
          std::string r = Record(t, seq, size);
          EXPECT_EQ(service_.WriteFileAppend(path, -1, Bytes(r), r.size()), 0);
        }
      });
    }
    for (std::thread& th : threads) {
      th.join();
    }
    const std::string text = ReadFile(path);
    ASSERT_EQ(text.size(), size * kThreads * static_cast<size_t>(records));
    std::vector<int> next(kThreads, 0);  // Each thread's records arrive in its own order.
    int torn = 0;
    for (size_t at = 0; at < text.size(); at += size) {
      const std::string r = text.substr(at, size);
      const int t = r[0] == 't' ? r[1] - '0' : -1;
      if (t < 0 || t >= kThreads || r != Record(t, next[static_cast<size_t>(t)], size)) {
        ++torn;
        continue;
      }
      ++next[static_cast<size_t>(t)];
    }
    EXPECT_EQ(torn, 0);
    EXPECT_THAT(next, testing::Each(records));
  }
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

TEST_F(Write, StdioWriteOfSizeZeroTruncates) {
  MakeFile(path_, "old");
  std::string data = "x";
  EXPECT_EQ(service_.WriteFileStdio(path_, Bytes(data), 0), 0);
  EXPECT_EQ(ReadFile(path_), "");
  EXPECT_EQ(service_.WriteFile(path_, -1, Bytes(data), 0), -1);
  EXPECT_THAT(log_.Lines(), ElementsAre("E WriteFile: size is 0"));
}

TEST_F(Write, StdioWritersRefuseNullAddr) {
  EXPECT_EQ(service_.WriteFileStdio(path_, nullptr, 3), -1);
  EXPECT_EQ(service_.WriteFileAppend(path_, -1, nullptr, 3), -1);
  EXPECT_THAT(log_.Lines(), ElementsAre("E WriteFileStdio: addr is null",
                                        "E WriteFileAppendStdio: addr is null"));
  EXPECT_EQ(ReadFile(path_), "<missing>");
}

// What a thread that looks at the descriptor table while `write` runs sees of the descriptors
// that were not open before: whether one showed up, and whether one of them would be inherited
// by a program started at that moment. `write` is repeated until one has been seen.
struct Seen {
  bool opened = false;
  bool inheritable = false;
};
Seen WatchNewDescriptors(const std::function<void()>& write) {
  constexpr int kMaxFd = 1024;
  std::vector<bool> before(kMaxFd);
  for (int fd = 0; fd < kMaxFd; ++fd) {
    before[static_cast<size_t>(fd)] = ::fcntl(fd, F_GETFD) >= 0;
  }
  std::atomic<bool> opened{false};
  std::atomic<bool> inheritable{false};
  std::atomic<bool> stop{false};
  std::thread watcher([&] {
    while (!stop) {
      for (int fd = 0; fd < kMaxFd; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !before[static_cast<size_t>(fd)]) {
          opened = true;
          if ((flags & FD_CLOEXEC) == 0) {
            inheritable = true;
          }
        }
      }
    }
  });
  for (int i = 0; i < 200 && !opened; ++i) {
    write();
  }
  stop = true;
  watcher.join();
  return Seen{opened, inheritable};
}

TEST_F(Write, StdioStreamsAreCloseOnExec) {
  // Caught while fwrite runs: the stream's descriptor must not be inherited by a program that
  // another thread starts meanwhile.
  std::string data = Pattern(16U << 20);
  struct Case {
    const char* name;
    std::function<int()> write;
  };
  const Case cases[] = {
      {"WriteFileStdio", [&] { return service_.WriteFileStdio(path_, Bytes(data), data.size()); }},
      {"WriteFileAppendStdio",
       [&] { return service_.WriteFileAppendStdio(path_, Bytes(data), data.size()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Seen seen = WatchNewDescriptors([&] { EXPECT_EQ(c.write(), 0); });
    EXPECT_TRUE(seen.opened) << "the stream was never seen open";
    EXPECT_FALSE(seen.inheritable);
    ::remove(path_.c_str());
  }
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

}  // namespace
