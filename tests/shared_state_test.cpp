// What every caller shares (the pipe pairs that the ring library keeps, its name table, the
// service's rings) holds for callers at once: many threads on one ring, a clone(2) child that
// shares the memory but not the descriptor table, and a fork in the middle of calls that take no
// ring lock. On the real ring library, real io_uring and real files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <liburing.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "file_operate/FileOperate.h"
#include "log/file_op_log.h"
#include "support/checks.h"
#include "support/fork_gate.h"
#include "support/ring_probe.h"
#include "support/scratch_dir.h"
#include "support/stderr_logger.h"
#include "zelkor/pipe_pool.h"
#include "zelkor/zelkor.h"

namespace {

// Above what one sendfile(2) takes: the write goes through a pipe pair.
constexpr size_t kPairSize = (64U << 10) + 4097;

struct FileOf {
  dev_t dev;
  ino_t ino;
};

FileOf Identity(int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  return FileOf{st.st_dev, st.st_ino};
}

// Many threads write their own files through the service at once, at sizes that take the pipe
// pairs: every file is exact, and afterwards the pool keeps no more pairs than its bound and no
// other descriptor is left. Where calls take no ring lock they share the write ring at once.
TEST(SharedState, ThreadsWritingAtOnceGetExactFilesAndLeaveOnlyThePoolsPairs) {
  SKIP_WITHOUT_RINGS();
  ScratchDir dir;
  FileOperate& service = FileOperate::GetInstance();
#if defined(FILE_OPERATE_TSAN)
  constexpr int kWrites = 15;
#else
  constexpr int kWrites = 60;
#endif
  const int pipesBefore = CountOpenPipeEnds();  // The test runner's, if any.
  const int fdsBefore = CountOpenFds() - pipesBefore;
  for (const int threads : {8, 16}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    std::vector<std::string> failures(static_cast<size_t>(threads));
    std::vector<std::thread> workers;
    std::atomic<int> ready{0};
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        std::string data = Pattern(kPairSize + static_cast<size_t>(t) * 40000, 10U + unsigned(t));
        const int buffer = MakeMemfd(data);
        const std::string path = dir / ("t" + std::to_string(t));
        ++ready;
        while (ready.load() < threads) {
          std::this_thread::yield();
        }
        std::string& failure = failures[static_cast<size_t>(t)];
        for (int i = 0; i < kWrites && failure.empty(); ++i) {
          // Without `addr` only the ring path can write the file.
          if (service.WriteFile(path, buffer, nullptr, data.size()) != 0) {
            failure = "write " + std::to_string(i) + " failed";
          } else {
            failure = Difference(ReadFile(path), data);
          }
        }
        ::close(buffer);
      });
    }
    for (std::thread& worker : workers) {
      worker.join();
    }
    for (int t = 0; t < threads; ++t) {
      EXPECT_EQ(failures[static_cast<size_t>(t)], "") << "thread " << t;
    }
    EXPECT_LE(CountOpenPipeEnds() - pipesBefore, static_cast<int>(2 * zelkor::kMaxPairs));
    EXPECT_EQ(CountOpenFds() - CountOpenPipeEnds(), fdsBefore);
  }
}

// What the clone(2) child below does: a large write through the service, with the memory and
// the service of its parent but a descriptor table of its own.
// What a fork(2) child does at once, on a ring of its own: a large write of `buffer` (which holds
// `data`) to `path` through the ring library, checked, and its removal. Exits 0 if all went
// right; a lock left taken by a thread that the child does not have hangs it until the alarm.
[[noreturn]] void WriteAndRemoveInChild(const std::string& path, const std::string& data,
                                        int buffer) {
  ::alarm(10);
  io_uring ring{};
  if (io_uring_queue_init(1, &ring, 0) != 0) {
    ::_exit(3);
  }
  const auto count = static_cast<uint32_t>(data.size());
  int fd = zelkor_open_sync(&ring, path.c_str(), count, "w");
  bool ok = fd > 0 && zelkor_write_sync(&ring, fd, count, buffer) == int32_t(count) &&
            zelkor_close_sync(&ring, fd) == 0 && ReadFile(path) == data;
  fd = zelkor_open_sync(&ring, path.c_str(), count, "r");
  ok = ok && fd > 0 && zelkor_remove_sync(&ring, fd) == 0 && ::access(path.c_str(), F_OK) != 0;
  ::_exit(ok ? 0 : 1);
}

struct CloneChild {
  FileOperate* service;
  std::string path;
  int buffer;
  size_t size;
  std::atomic<int> result{-2};
};

int RunCloneChild(void* arg) {
  auto* child = static_cast<CloneChild*>(arg);
  child->result = child->service->WriteFile(child->path, child->buffer, nullptr, child->size);
  ::_exit(0);
}

// The child makes a pipe pair in its own table for its large write. Its numbers mean nothing in
// the parent's table, where they are free, and then the parent's own files: the parent's next
// large write must neither use those descriptors as a pair nor close them.
TEST(SharedState, CloneChildSharingTheMemoryLeavesNoPairForItsParent) {
  SKIP_WITHOUT_RINGS();
#if defined(FILE_OPERATE_TSAN)
  GTEST_SKIP() << "ThreadSanitizer does not follow a clone(2) child that shares the memory";
#endif
  ScratchDir dir;
  FileOperate& service = FileOperate::GetInstance();
  std::string data = Pattern(kPairSize, 7);
  const int buffer = MakeMemfd(data);
  ASSERT_GE(buffer, 0);
  CloneChild child{&service, dir / "child", buffer, data.size()};
  constexpr size_t kStack = 1U << 20;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(stack, MAP_FAILED);
  const pid_t pid =
      ::clone(&RunCloneChild, static_cast<char*>(stack) + kStack, CLONE_VM | SIGCHLD, &child);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::munmap(stack, kStack);
  EXPECT_EQ(child.result.load(), 0);
  EXPECT_TRUE(ReadFile(dir / "child") == data);

  // The parent's own files, at the numbers that the child's descriptors had.
  std::vector<int> mine;
  std::vector<FileOf> files;
  for (int i = 0; i < 4; ++i) {
    const std::string path = dir / ("mine" + std::to_string(i));
    MakeFile(path, "the parent's own file");
    mine.push_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    files.push_back(Identity(mine.back()));
  }
  EXPECT_EQ(service.WriteFile(dir / "parent", buffer, nullptr, data.size()), 0);
  EXPECT_TRUE(ReadFile(dir / "parent") == data);
  for (size_t i = 0; i < mine.size(); ++i) {
    const FileOf now = Identity(mine[i]);
    EXPECT_TRUE(::fcntl(mine[i], F_GETFD) != -1 && now.dev == files[i].dev &&
                now.ino == files[i].ino)
        << "the parent's descriptor " << mine[i] << " was closed or replaced";
    ::close(mine[i]);
  }
  ::close(buffer);
}

// Calls that take no ring lock do not hold up a fork, which may land inside them; the child
// still finds the ring library's shared state whole and uses it at once, on a ring of its own.
TEST(SharedState, ChildForkedInTheMiddleOfCallsFindsTheRingLibraryWhole) {
  SKIP_WITHOUT_RINGS();
  ScratchDir dir;
  FileOperate& service = FileOperate::GetInstance();
  constexpr int kWorkers = 6;
  constexpr int kForks = 40;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  ForkGate gate(kWorkers);
  std::vector<std::thread> workers;
  for (int t = 0; t < kWorkers; ++t) {
    workers.emplace_back([&, t] {
      std::string data = Pattern(kPairSize + static_cast<size_t>(t), unsigned(t));
      const int buffer = MakeMemfd(data);
      const std::string path = dir / ("w" + std::to_string(t));
      while (!stop) {
        gate.Pass();
        failures += service.WriteFile(path, buffer, Bytes(data), data.size()) != 0;
        failures += service.RemoveFile(path) != 0;
      }
      gate.Leave();
      ::close(buffer);
    });
  }
  std::string data = Pattern(kPairSize, 99);
  const int buffer = MakeMemfd(data);
  for (int i = 0; i < kForks; ++i) {
    const pid_t pid = gate.Fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      WriteAndRemoveInChild(dir / ("child" + std::to_string(i)), data, buffer);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "child " << i << ": status " << status;
  }
  stop = true;
  for (std::thread& worker : workers) {
    worker.join();
  }
  ::close(buffer);
  EXPECT_EQ(failures.load(), 0);
}

// Six threads write large buffers through rings of their own, so that the pipe pool is taken and
// given back all along and no ring lock of the service holds a fork up; a fork may land while
// any of them holds the pool's lock. Each child still makes a large write of its own at once, on
// a ring of its own.
TEST(SharedState, ChildForkedWhileThreadsTakeAndGiveBackPipePairsWritesAtOnce) {
  SKIP_WITHOUT_RINGS();
  ScratchDir dir;
  constexpr int kWriters = 6;
#if defined(FILE_OPERATE_TSAN) || defined(FILE_OPERATE_ASAN)
  constexpr int kForks = 150;
#else
  constexpr int kForks = 1500;
#endif
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<long> writes{0};
  ForkGate gate(kWriters);
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      io_uring ring{};
      if (io_uring_queue_init(1, &ring, 0) != 0) {
        ++failures;
        gate.Leave();
        return;
      }
      std::string data = Pattern(kPairSize + static_cast<size_t>(t), unsigned(t));
      const int buffer = MakeMemfd(data);
      const std::string path = dir / ("w" + std::to_string(t));
      const auto count = static_cast<uint32_t>(data.size());
      while (!stop) {
        gate.Pass();
        const int fd = zelkor_open_sync(&ring, path.c_str(), count, "w");
        failures += fd <= 0 || zelkor_write_sync(&ring, fd, count, buffer) != int32_t(count);
        failures += fd > 0 && zelkor_close_sync(&ring, fd) != 0;
        ++writes;
      }
      gate.Leave();
      ::close(buffer);
      io_uring_queue_exit(&ring);
    });
  }
  std::string data = Pattern(kPairSize, 99);
  const int buffer = MakeMemfd(data);
  int childrenOk = 0;
  for (int i = 0; i < kForks; ++i) {
    while (writes.load() < i) {
      std::this_thread::yield();
    }
    const pid_t pid = gate.Fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      WriteAndRemoveInChild(dir / ("child" + std::to_string(i)), data, buffer);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ADD_FAILURE() << "child " << i << ": status " << status;
      break;
    }
    ++childrenOk;
  }
  stop = true;
  for (std::thread& writer : writers) {
    writer.join();
  }
  ::close(buffer);
  EXPECT_EQ(childrenOk, kForks);
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
