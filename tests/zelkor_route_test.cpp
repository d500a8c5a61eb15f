// The ring library's routes from each kind of buffer descriptor into a file, on the real kernel:
// what each writes for a buffer shorter and longer than the count, that none waits for bytes a
// buffer does not hold yet (a terminal included), destinations that take a little at a time
// while signals interrupt the writer, or nothing at all, a file size limit, and the service's
// stdio fallback behind a short write.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <liburing.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "file_operate/FileOperate.h"
#include "support/capture_log.h"
#include "support/fresh_service.h"
#include "support/ring_test.h"
#include "support/scratch_dir.h"
#include "support/signal_storm.h"
#include "zelkor/zelkor.h"
#ifdef FILE_OPERATE_OWN_ZELKOR
#include "zelkor/steps.h"
#endif

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

bool WriteAllTo(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// A descriptor that the test closes, and the other end of it when it has one.
struct Source {
  Source() = default;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  ~Source() { Close(); }
  void Close() {
    if (fd >= 0) {
      ::close(fd);
    }
    if (peer >= 0) {
      ::close(peer);
    }
    fd = peer = -1;
  }

  int fd = -1;
  int peer = -1;
};

int MemfdSecret() { return static_cast<int>(::syscall(SYS_memfd_secret, O_CLOEXEC)); }

// Fills `src` with `content` as a buffer of the kind named; false (with `why`) where this kernel
// cannot make that kind hold it.
bool MakeSource(const std::string& kind, const std::string& content, const ScratchDir& dir,
                Source* src, std::string* why) {
  if (kind == "memfd") {
    src->fd = MakeMemfd(content);
    return src->fd >= 0;
  }
  if (kind == "file") {
    const std::string path = dir / "source";
    MakeFile(path, content);
    src->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return src->fd >= 0;
  }
  if (kind == "mapped only") {
    // memfd_secret maps but can be neither read nor spliced, as a dma-buf.
    src->fd = MemfdSecret();
    if (src->fd < 0) {
      *why = "memfd_secret is not available";
      return false;
    }
    if (::ftruncate(src->fd, static_cast<off_t>(content.size())) != 0) {
      return false;
    }
    void* map = ::mmap(nullptr, content.size(), PROT_READ | PROT_WRITE, MAP_SHARED, src->fd, 0);
    if (map == MAP_FAILED) {
      *why = "memfd_secret cannot be mapped here";
      return false;
    }
    std::copy(content.begin(), content.end(), static_cast<char*>(map));
    ::munmap(map, content.size());
    return true;
  }
  if (kind == "pipe") {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      return false;
    }
    src->fd = fds[0];
    const int grown = ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(content.size()));
    if (grown < static_cast<int>(content.size())) {
      ::close(fds[1]);
      *why = "a pipe cannot hold " + std::to_string(content.size()) + " bytes here";
      return false;
    }
    const bool ok = WriteAllTo(fds[1], content);
    ::close(fds[1]);  // The writer is gone: the buffer holds all it ever will.
    return ok;
  }
  if (kind == "socket") {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      return false;
    }
    src->fd = fds[0];
    const bool ok = WriteAllTo(fds[1], content);
    ::close(fds[1]);
    return ok;
  }
  return false;
}

// A pseudo-terminal in raw mode (bytes pass unchanged): `fd` is the terminal's end, `peer` the
// other one, whose writes the terminal reads. Where none can be had (no /dev/ptmx, /dev/pts not
// mounted, as in a minimal root), false with *why set.
bool OpenRawPty(Source* src, std::string* why) {
  src->peer = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (src->peer < 0 || ::grantpt(src->peer) != 0 || ::unlockpt(src->peer) != 0) {
    *why = std::string("no pseudo-terminal: ") + std::strerror(errno);
    return false;
  }
  const char* name = ::ptsname(src->peer);
  src->fd = name != nullptr ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
  if (src->fd < 0) {
    *why = std::string("no terminal end in /dev/pts: ") + std::strerror(errno);
    return false;
  }
  termios raw{};
  if (::tcgetattr(src->fd, &raw) != 0) {
    *why = std::string("tcgetattr: ") + std::strerror(errno);
    return false;
  }
  ::cfmakeraw(&raw);
  return ::tcsetattr(src->fd, TCSANOW, &raw) == 0;
}

class ZelkorRoute : public RingTest {
 protected:
  // Opens `path` for writing, writes `count` bytes from `buffer` and closes; the write's result.
  int32_t WriteTo(const std::string& path, int buffer, uint32_t count) {
    const int fd = zelkor_open_sync(&ring_, path.c_str(), count, "w");
    EXPECT_GT(fd, 0) << path;
    if (fd <= 0) {
      return fd;
    }
    const int32_t written = zelkor_write_sync(&ring_, fd, count, buffer);
    EXPECT_EQ(zelkor_close_sync(&ring_, fd), 0);
    return written;
  }

  ScratchDir dir_;
};

// Runs `call` on a thread; if it has not returned within a few seconds, runs `unblock` every
// tenth of a second until it has (each run must let a waiting call move on), and reports the
// wait.
template <typename T>
bool ReturnsAtOnce(std::function<T()> call, const std::function<void()>& unblock, T* result) {
  std::packaged_task<T()> task(std::move(call));
  std::future<T> done = task.get_future();
  std::thread runner(std::move(task));
  const bool quick = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    unblock();
  }
  runner.join();
  *result = done.get();
  return quick;
}

TEST_F(ZelkorRoute, EveryBufferKindWritesWhatItHoldsUpToTheCount) {
  struct Case {
    const char* kind;
    size_t bytes;  // held by the buffer
    uint32_t count;
  };
  constexpr size_t kBig = (3U << 20) + 7;  // above one pipe round: several rounds
  const Case cases[] = {
      {"memfd", 1000, 5000},
      {"memfd", 5000, 4000},
      {"memfd", 64 << 10, 64 << 10},
      {"memfd", kBig, kBig},
      {"memfd", kBig, (2U << 20) + 3},
      {"file", 1000, 5000},
      {"file", kBig, kBig - 100},
      {"file", kBig, kBig + 100},
      {"mapped only", 1000, 5000},
      {"mapped only", kBig, kBig - 100},
      {"pipe", 1000, 5000},
      {"pipe", 5000, 4000},
      {"pipe", 700 << 10, 700 << 10},
      {"pipe", 700 << 10, 300 << 10},
      {"socket", 1000, 5000},
      {"socket", 120000, 100000},  // two bounce chunks and part of a third
  };
  std::string skipped;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " holding " + std::to_string(c.bytes) + ", count " +
                 std::to_string(c.count));
    const std::string content = Pattern(c.bytes, static_cast<unsigned>(c.count));
    Source src;
    std::string why;
    if (!MakeSource(c.kind, content, dir_, &src, &why)) {
      ASSERT_FALSE(why.empty()) << "could not make the buffer";
      skipped += std::string(skipped.empty() ? "" : "; ") + c.kind + ": " + why;
      continue;
    }
    const int flags = ::fcntl(src.fd, F_GETFL);
    const std::string path = dir_ / "out";
    const size_t expected = std::min<size_t>(c.bytes, c.count);
    EXPECT_EQ(WriteTo(path, src.fd, c.count), static_cast<int32_t>(expected));
    EXPECT_TRUE(ReadFile(path) == content.substr(0, expected)) << "file content differs";
    EXPECT_EQ(::fcntl(src.fd, F_GETFL), flags) << "the buffer's status flags changed";
  }
  if (!skipped.empty()) {
    GTEST_SKIP() << "the other cases ran; not made here: " << skipped;
  }
}

// A pipe that its writer feeds as the reader frees room, more than the pipe holds at once. The
// write end is in O_ASYNC mode and owned by this thread: each read or splice that takes bytes
// out raises SIGIO here, and the handler writes the next piece (without waiting: the write end
// does not block) before the code that made that call runs on. So a call that reads the pipe
// and looks again finds the next piece there each time, with no race to lose, until the writer
// has written the whole stream and closed its end. One at a time.
class FedPipe {
 public:
  explicit FedPipe(const std::string& stream) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      return;
    }
    read_ = fds[0];
    g_feed.fd = fds[1];
    g_feed.data = stream.data();
    g_feed.size = stream.size();
    g_feed.done = 0;
    g_feed.pieces = 0;
    ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);  // One round of a pipe pair, where the system allows.
    capacity_ = ::fcntl(fds[1], F_GETPIPE_SZ);
    struct sigaction action {};
    action.sa_handler = [](int) { Feed(); };
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGIO, &action, &previous_);
    const f_owner_ex owner{F_OWNER_TID, static_cast<pid_t>(::syscall(SYS_gettid))};
    ready_ = capacity_ > 0 && ::fcntl(fds[1], F_SETOWN_EX, &owner) == 0 &&
             ::fcntl(fds[1], F_SETFL, O_NONBLOCK | O_ASYNC) == 0;
    Feed();  // The first piece fills the pipe.
  }
  ~FedPipe() {
    if (g_feed.fd >= 0) {
      ::fcntl(g_feed.fd, F_SETFL, 0);  // No SIGIO from here on...
      ::close(g_feed.fd);
      g_feed.fd = -1;
    }
    ::sigaction(SIGIO, &previous_, nullptr);  // ...before its handler goes.
    if (read_ >= 0) {
      ::close(read_);
    }
  }
  FedPipe(const FedPipe&) = delete;
  FedPipe& operator=(const FedPipe&) = delete;

  bool ready() const { return ready_; }
  int readEnd() const { return read_; }
  size_t capacity() const { return static_cast<size_t>(capacity_); }
  // The writes that fed it so far.
  unsigned pieces() const { return g_feed.pieces; }

 private:
  // What the writer has to write: only the handler and the constructor touch it, on one thread.
  struct Feeding {
    int fd = -1;
    const char* data = nullptr;
    size_t size = 0;
    size_t done = 0;
    unsigned pieces = 0;
  };
  static Feeding g_feed;

  // Writes what the pipe takes of the rest; closes the write end once all is written.
  static void Feed() {
    const int savedErrno = errno;
    if (g_feed.fd >= 0) {
      const ssize_t n = ::write(g_feed.fd, g_feed.data + g_feed.done, g_feed.size - g_feed.done);
      if (n > 0) {
        g_feed.done += static_cast<size_t>(n);
        ++g_feed.pieces;
      }
      if (g_feed.done == g_feed.size) {
        ::close(g_feed.fd);  // The end of the stream.
        g_feed.fd = -1;
      }
    }
    errno = savedErrno;
  }

  int read_ = -1;
  int capacity_ = -1;
  bool ready_ = false;
  struct sigaction previous_ {};
};

FedPipe::Feeding FedPipe::g_feed;

// Whether this build runs under ThreadSanitizer, which holds a signal back until the thread
// makes a call that it intercepts.
constexpr bool kSignalsWaitForAnInterceptedCall =
#if defined(__SANITIZE_THREAD__)
    true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

TEST_F(ZelkorRoute, PipeSourceAboveOneRoundLandsAtTheRightOffsets) {
  if (kSignalsWaitForAnInterceptedCall) {
    GTEST_SKIP() << "ThreadSanitizer runs a signal's handler at the thread's next call that it "
                    "intercepts, after the look at the pipe that the handler's piece must precede";
  }
  // A stream of several pipefuls (and several rounds of a pipe pair), in a pipe that holds one
  // at a time: each is spliced after the one before, where it belongs in the file.
  constexpr size_t kBytes = (3U << 20) + 5;
  const std::string content = Pattern(kBytes);
  const FedPipe pipe(content);
  ASSERT_TRUE(pipe.ready()) << std::strerror(errno);
  ASSERT_LT(pipe.capacity(), kBytes);
  EXPECT_EQ(WriteTo(dir_ / "out", pipe.readEnd(), kBytes), static_cast<int32_t>(kBytes));
  EXPECT_TRUE(ReadFile(dir_ / "out") == content);
  EXPECT_GE(pipe.pieces(), (kBytes + pipe.capacity() - 1) / pipe.capacity());
}

TEST_F(ZelkorRoute, EndlessDeviceSourceIsCutAtTheCount) {
  // /dev/zero reads at offsets as a file does, but never ends: the count alone stops it, over
  // several rounds of the pipe pair.
  Source src;
  src.fd = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(src.fd, 0);
  constexpr uint32_t kCount = (3U << 20) + 11;
  EXPECT_EQ(WriteTo(dir_ / "out", src.fd, kCount), static_cast<int32_t>(kCount));
  EXPECT_TRUE(ReadFile(dir_ / "out") == std::string(kCount, '\0'));
}

TEST_F(ZelkorRoute, BufferThatHoldsLessRightNowGivesAShortResultAtOnce) {
  struct Case {
    const char* name;
    std::string held;
    uint32_t count;  // small for the eventfd, whose every read takes 8 bytes
  };
  // A terminal refuses RWF_NOWAIT: only the poll before its read keeps that read from waiting.
  std::string skipped;
  for (const Case& c :
       {Case{"pipe, writer open", Pattern(1000), 100000}, Case{"empty pipe", "", 100000},
        Case{"socket, peer open", Pattern(1000), 100000}, Case{"eventfd at 0", "", 16},
        Case{"pty, other end open", "6bytes", 100000}}) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    Source src;
    if (name == "eventfd at 0") {
      src.fd = ::eventfd(0, EFD_CLOEXEC);
      src.peer = ::dup(src.fd);
    } else if (name.rfind("pty", 0) == 0) {
      std::string why;
      if (!OpenRawPty(&src, &why)) {
        skipped += std::string(skipped.empty() ? "" : "; ") + c.name + ": " + why;
        continue;
      }
      ASSERT_TRUE(WriteAllTo(src.peer, c.held));
    } else {
      int fds[2];
      ASSERT_EQ(name.rfind("socket", 0) == 0
                    ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds)
                    : ::pipe2(fds, O_CLOEXEC),
                0);
      src.fd = fds[0];
      src.peer = fds[1];
      ASSERT_TRUE(WriteAllTo(src.peer, c.held));
    }
    const int flags = ::fcntl(src.fd, F_GETFL);
    const std::string path = dir_ / "out";
    int32_t written = -1;
    const bool quick = ReturnsAtOnce<int32_t>(
        [&] { return WriteTo(path, src.fd, c.count); },
        [&] {
          // Wake a read that waits: the eventfd gets a count, the others lose their writer.
          const uint64_t one = 1;
          if (::write(src.peer, &one, sizeof(one)) < 0 || name != "eventfd at 0") {
            ::close(src.peer);
            src.peer = -1;
          }
        },
        &written);
    EXPECT_TRUE(quick) << "the write waited for bytes that the buffer did not hold";
    EXPECT_EQ(written, static_cast<int32_t>(c.held.size()));
    EXPECT_TRUE(ReadFile(path) == c.held);
    EXPECT_EQ(::fcntl(src.fd, F_GETFL), flags) << "the buffer's status flags changed";
  }
  if (!skipped.empty()) {
    GTEST_SKIP() << "the other cases ran; not made here: " << skipped;
  }
}

TEST_F(ZelkorRoute, PipeDestinationTakingLittleAtATimeGetsEveryByte) {
  struct Case {
    const char* kind;
    size_t bytes;    // held by the buffer
    uint32_t count;  // asked for
  };
  // A destination pipe of one page, drained slowly, while the writing thread is interrupted by
  // signals: its writes block, and come back short or with EINTR.
  std::string skipped;
  for (const Case& c : {Case{"memfd", 1U << 20, 1U << 20}, Case{"memfd", 60000, 60000},
                        Case{"memfd", 200000, 100000}, Case{"pipe", 300000, 300000},
                        Case{"socket", 120000, 120000}, Case{"mapped only", 200000, 200000}}) {
    SCOPED_TRACE(std::string(c.kind) + " holding " + std::to_string(c.bytes) + ", count " +
                 std::to_string(c.count));
    const std::string content = Pattern(c.bytes);
    Source src;
    std::string why;
    if (!MakeSource(c.kind, content, dir_, &src, &why)) {
      ASSERT_FALSE(why.empty());
      skipped += std::string(skipped.empty() ? "" : "; ") + c.kind + ": " + why;
      continue;
    }
    int dest[2];
    ASSERT_EQ(::pipe2(dest, O_CLOEXEC), 0);
    ::fcntl(dest[1], F_SETPIPE_SZ, 4096);
    std::string drained;
    std::thread drain([&] {
      char chunk[8192];
      ssize_t n;
      while ((n = ::read(dest[0], chunk, sizeof(chunk))) > 0) {
        drained.append(chunk, static_cast<size_t>(n));
        ::usleep(20);
      }
    });
    int32_t written;
    {
      const SignalStorm signals(::pthread_self(), std::chrono::microseconds(100));
      written = zelkor_write_sync(&ring_, dest[1], c.count, src.fd);
    }
    EXPECT_EQ(written, static_cast<int32_t>(c.count));
    ::close(dest[1]);
    drain.join();
    ::close(dest[0]);
    EXPECT_TRUE(drained == content.substr(0, c.count)) << "drained " << drained.size() << " bytes";
  }
  if (!skipped.empty()) {
    GTEST_SKIP() << "the other cases ran; not made here: " << skipped;
  }
}

TEST_F(ZelkorRoute, FifoNeverMakesAnOpenWait) {
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto openReturnsAtOnce = [&](const char* mode, int unblockFlags, int32_t* fd) {
    return ReturnsAtOnce<int32_t>([&] { return zelkor_open_sync(&ring_, fifo.c_str(), 100, mode); },
                                  [&] {
                                    const int other =
                                        ::open(fifo.c_str(), unblockFlags | O_CLOEXEC);
                                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                    ::close(other);
                                  },
                                  fd);
  };

  // No reader: the write open fails at once.
  int32_t fd = 0;
  EXPECT_TRUE(openReturnsAtOnce("w", O_RDONLY | O_NONBLOCK, &fd));
  EXPECT_EQ(fd, -ENXIO);

  // A reader that never reads: the open returns at once and refuses the FIFO, which would take
  // only part of a write; the reader sees the end, without a byte.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_TRUE(openReturnsAtOnce("w", O_RDONLY | O_NONBLOCK, &fd));
  EXPECT_EQ(fd, -ESPIPE);
  char byte;
  EXPECT_EQ(::read(reader, &byte, 1), 0);
  ::close(reader);

  // No writer: the open before a removal returns at once and the removal takes the FIFO away.
  EXPECT_TRUE(openReturnsAtOnce("r", O_WRONLY | O_NONBLOCK, &fd));
  ASSERT_GT(fd, 0);
  EXPECT_EQ(zelkor_remove_sync(&ring_, fd), 0);
  struct stat st {};
  EXPECT_EQ(::lstat(fifo.c_str(), &st), -1);
}

TEST_F(ZelkorRoute, FileSizeLimitCutsEveryRouteShortAndLeavesNoPipeBehind) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child reports the first case that went wrong in its exit status.
    ::signal(SIGXFSZ, SIG_IGN);
    struct Case {
      uint32_t count;
      rlim_t limit;
      int32_t expected;
      bool fromSocket;
    };
    const Case cases[] = {
        {1U << 20, 300000, 300000, false},  // pipe pair
        {60000, 10000, 10000, false},       // sendfile
        {120000, 70000, 70000, true},       // bounce buffer
        {1U << 20, 0, -EFBIG, false},       // nothing fits
    };
    const int memfd = MakeMemfd(Pattern(4U << 20));
    rlimit lim{};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    const rlim_t unlimited = lim.rlim_cur;
    int index = 0;
    int fdsAfterFirstBigWrite = -1;
    for (const Case& c : cases) {
      ++index;
      lim.rlim_cur = c.limit;
      ::setrlimit(RLIMIT_FSIZE, &lim);
      const std::string path = dir_ / ("limited" + std::to_string(index));
      Source socket;
      std::string why;
      if (c.fromSocket && !MakeSource("socket", Pattern(c.count), dir_, &socket, &why)) {
        ::_exit(30 + index);
      }
      const int32_t written = WriteTo(path, c.fromSocket ? socket.fd : memfd, c.count);
      socket.Close();  // before the descriptors are counted
      lim.rlim_cur = unlimited;
      ::setrlimit(RLIMIT_FSIZE, &lim);
      struct stat st {};
      if (written != c.expected || ::stat(path.c_str(), &st) != 0 ||
          st.st_size != std::max<off_t>(c.expected, 0)) {
        ::_exit(index);
      }
      // A full write after each cut: the ring's pipe is empty (or new), and never leaks.
      if (WriteTo(dir_ / "after", memfd, 2U << 20) != static_cast<int32_t>(2U << 20) ||
          ReadFile(dir_ / "after") != Pattern(4U << 20).substr(0, 2U << 20)) {
        ::_exit(10 + index);
      }
      if (fdsAfterFirstBigWrite < 0) {
        fdsAfterFirstBigWrite = CountOpenFds();
      } else if (CountOpenFds() != fdsAfterFirstBigWrite) {
        ::_exit(20 + index);
      }
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "case that failed: 1-4 cut short, 11-14 the write after, "
                                       "21-24 descriptors left";
}

// At the caller's RLIMIT_FSIZE the file holds exactly the bytes below the limit. A step made as
// the system call then raises SIGXFSZ, as write(2) does (its default action ends the process); a
// step on the ring does not, and the call returns what it wrote. The service's standard I/O
// fallback writes with write(2), so WriteFile raises SIGXFSZ on both routes.
TEST_F(ZelkorRoute, FileSizeLimitRaisesSigxfszWhereWriteWouldRaiseIt) {
#ifndef FILE_OPERATE_OWN_ZELKOR
  GTEST_SKIP() << "needs our own ring library: where its steps run decides whether SIGXFSZ comes";
#else
  constexpr rlim_t kLimit = 300000;
  const std::string content = Pattern(1U << 20);
  const bool ringSteps = zelkor::RingStepsBuilt();
  struct Case {
    const char* name;
    bool signalled;
    int32_t result;  // of the call, where it returns
    std::function<int32_t(const std::string& path, int buffer, std::string& bytes)> write;
  };
  const Case cases[] = {
      {"zelkor_write_sync", !ringSteps, static_cast<int32_t>(kLimit),
       [this](const std::string& path, int buffer, std::string& bytes) {
         return WriteTo(path, buffer, static_cast<uint32_t>(bytes.size()));
       }},
      {"WriteFile", true, -1,
       [](const std::string& path, int buffer, std::string& bytes) {
         FreshFileOperate service;
         return service.WriteFile(path, buffer, Bytes(bytes), bytes.size());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ / c.name;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::alarm(20);
      ::signal(SIGXFSZ, SIG_DFL);
      std::string bytes = content;
      const int buffer = MakeMemfd(bytes);  // Before the limit, which applies to it too.
      rlimit lim{};
      ::getrlimit(RLIMIT_FSIZE, &lim);
      lim.rlim_cur = kLimit;
      ::setrlimit(RLIMIT_FSIZE, &lim);
      ::_exit(c.write(path, buffer, bytes) == c.result ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (c.signalled) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "status " << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    EXPECT_TRUE(ReadFile(path) == content.substr(0, kLimit));
  }
#endif
}

TEST_F(ZelkorRoute, RewriteTruncatesWhateverWasThereBefore) {
  const std::string path = dir_ / "frame";
  for (const size_t bytes : {size_t{3U << 20}, size_t{100000}, size_t{4096}, size_t{10}}) {
    SCOPED_TRACE(bytes);
    const std::string content = Pattern(bytes, static_cast<unsigned>(bytes));
    Source src;
    src.fd = MakeMemfd(content);
    ASSERT_EQ(WriteTo(path, src.fd, static_cast<uint32_t>(bytes)), static_cast<int32_t>(bytes));
    EXPECT_TRUE(ReadFile(path) == content);
  }
}

TEST_F(ZelkorRoute, WritingTwiceThroughOneDescriptorStartsAtTheStartAgain) {
  const std::string path = dir_ / "f";
  const int fd = zelkor_open_sync(&ring_, path.c_str(), 10, "w");
  ASSERT_GT(fd, 0);
  Source first;
  first.fd = MakeMemfd("0123456789");
  Source second;
  second.fd = MakeMemfd("abc");
  EXPECT_EQ(zelkor_write_sync(&ring_, fd, 10, first.fd), 10);
  EXPECT_EQ(zelkor_write_sync(&ring_, fd, 3, second.fd), 3);
  EXPECT_EQ(zelkor_close_sync(&ring_, fd), 0);
  EXPECT_EQ(ReadFile(path), "abc3456789");
}

// Through the service: a short ring write is followed by stdio, which writes the whole buffer
// from its address.
TEST_F(ZelkorRoute, ShortRingWriteFallsBackToStdioWithoutWaiting) {
  FileOperate& service = FileOperate::GetInstance();
  std::string data = Pattern(100000);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_TRUE(WriteAllTo(fds[1], data.substr(0, 1000)));  // and the writer stays open
  const std::string path = dir_ / "frame";
  CaptureLog log;
  int result = -1;
  const bool quick = ReturnsAtOnce<int>(
      [&] {
        return service.WriteFile(path, fds[0], reinterpret_cast<unsigned char*>(&data[0]),
                                 data.size());
      },
      [&] {
        ::close(fds[1]);
        fds[1] = -1;
      },
      &result);
  EXPECT_TRUE(quick);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(ReadFile(path) == data);
  EXPECT_THAT(log.Lines(), Contains(HasSubstr("zelkor_write_sync failed, ret = 1000, file = " +
                                              path + ", size = 100000")));
  ::close(fds[0]);
  if (fds[1] >= 0) {
    ::close(fds[1]);
  }
}

TEST_F(ZelkorRoute, ServiceWritesOnlyTheCountOfALongerBuffer) {
  FileOperate& service = FileOperate::GetInstance();
  const std::string content = Pattern(5U << 20);
  Source src;
  src.fd = MakeMemfd(content);
  const std::string path = dir_ / "frame";
  for (const size_t size : {size_t{4096}, size_t{(2U << 20) + 1}}) {
    SCOPED_TRACE(size);
    CaptureLog log;
    EXPECT_EQ(service.WriteFile(path, src.fd, nullptr, size), 0);  // no address: ring only
    EXPECT_TRUE(ReadFile(path) == content.substr(0, size));
    EXPECT_TRUE(log.Lines().empty());
  }
}

}  // namespace
