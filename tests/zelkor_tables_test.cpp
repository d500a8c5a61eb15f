// A descriptor number names a file only in one descriptor table, and only until it is closed: the
// ring library's calls made in two tables that hold the same number at once each act on their own
// file, and a number that names another file by now is never taken for the one opened. On real
// files, through any ring library that keeps the contract.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <liburing.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/checks.h"
#include "support/child.h"
#include "support/descriptors_below.h"
#include "support/ring_test.h"
#include "support/scratch_dir.h"
#include "support/stderr_logger.h"
#include "zelkor/zelkor.h"
#if defined(FILE_OPERATE_OWN_ZELKOR)
#include "zelkor/names.h"
#endif

namespace {

// The descriptors open in the calling thread's table, but for pipes (the ring library may keep
// pairs for its writes).
int CountThreadFds() {
  int count = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    struct stat st {};
    count += ::fstat(fd, &st) == 0 && !S_ISFIFO(st.st_mode);
  }
  return count;
}

// A thread that runs one job at a time, when the test asks, in a descriptor table of its own
// (unshare(2) CLONE_FILES) or in the test's.
class TableThread {
 public:
  explicit TableThread(bool ownTable) : thread_([this, ownTable] { Loop(ownTable); }) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return ready_; });
  }
  ~TableThread() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
      changed_.notify_all();
    }
    thread_.join();
  }
  TableThread(const TableThread&) = delete;
  TableThread& operator=(const TableThread&) = delete;

  // Runs `job` on the thread and returns what it returned.
  int Run(const std::function<int()>& job) {
    std::unique_lock<std::mutex> lock(mutex_);
    job_ = &job;
    changed_.notify_all();
    changed_.wait(lock, [this] { return job_ == nullptr; });
    return result_;
  }
  bool unshared() const { return unshared_; }  // In the table that was asked for.

 private:
  void Loop(bool ownTable) {
    const bool unshared = !ownTable || ::unshare(CLONE_FILES) == 0;
    std::unique_lock<std::mutex> lock(mutex_);
    unshared_ = unshared;
    ready_ = true;
    changed_.notify_all();
    for (;;) {
      changed_.wait(lock, [this] { return quit_ || job_ != nullptr; });
      if (job_ == nullptr) {
        return;
      }
      result_ = (*job_)();
      job_ = nullptr;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  const std::function<int()>* job_ = nullptr;
  int result_ = 0;
  bool quit_ = false;
  bool ready_ = false;
  bool unshared_ = false;
  std::thread thread_;
};

class DescriptorTables : public RingTest {
 protected:
  // One side of a case: a thread, the file it works on and what it writes there.
  struct Side {
    TableThread thread;
    std::string path;
    std::string content;
    int fd = -1;
    int fdsBefore = 0;
  };

  ScratchDir dir_;
};

// Two threads, one in a table of its own (A) and one in the test's (B), open a file each and get
// the same number; then each writes, closes or removes in the order of the case. Each call acts
// on the caller's own file: no file is removed or written for the other, and every descriptor
// is released in its table.
TEST_F(DescriptorTables, SameNumberInTwoTablesActsOnEachTablesOwnFile) {
  // "A r": A opens its file "r" (to remove it), "B w": B opens its file "w"; then "A write",
  // "B close", "A remove", ...
  const char* const cases[] = {
      "A r, B w, B write, A remove, B close", "A r, B w, B write, B close, A remove",
      "A w, B r, B remove, A write, A close", "B w, A w, A write, B write, B close, A close",
      "A r, B r, B remove, A remove",         "B r, A w, A write, A close, B remove",
  };
  for (const char* steps : cases) {
    SCOPED_TRACE(steps);
    Side a{TableThread(true), dir_ / "a", Pattern((1U << 20) + 3, 1)};
    Side b{TableThread(false), dir_ / "b", Pattern(300001, 2)};
    ASSERT_TRUE(a.thread.unshared());
    bool removed[2] = {false, false};
    bool written[2] = {false, false};
    for (Side* side : {&a, &b}) {
      MakeFile(side->path, "before");
      side->fdsBefore = side->thread.Run(&CountThreadFds);
    }
    std::istringstream in(steps);
    for (std::string step; std::getline(in, step, ',');) {
      step.erase(0, step.find_first_not_of(' '));
      const bool isA = step[0] == 'A';
      Side& s = isA ? a : b;
      const std::string what = step.substr(2);
      SCOPED_TRACE(step);
      if (what == "r" || what == "w") {
        s.fd = s.thread.Run([&] {
          return zelkor_open_sync(&ring_, s.path.c_str(), s.content.size(), what.c_str());
        });
        ASSERT_GT(s.fd, 0);
      } else if (what == "write") {
        const auto count = static_cast<uint32_t>(s.content.size());
        EXPECT_EQ(s.thread.Run([&] {
          const int buffer = MakeMemfd(s.content);
          const int32_t wrote = zelkor_write_sync(&ring_, s.fd, count, buffer);
          ::close(buffer);
          return wrote;
        }),
                  static_cast<int>(count));
        written[isA ? 0 : 1] = true;
      } else if (what == "close") {
        EXPECT_EQ(s.thread.Run([&] { return zelkor_close_sync(&ring_, s.fd); }), 0);
      } else {
        EXPECT_EQ(s.thread.Run([&] { return zelkor_remove_sync(&ring_, s.fd); }), 0);
        removed[isA ? 0 : 1] = true;
      }
      if (what == "r" || what == "w") {
        if (&s == &b && a.fd > 0) {
          ASSERT_EQ(b.fd, a.fd) << "the two tables gave different numbers: the case shows nothing";
        }
        if (&s == &a && b.fd > 0) {
          ASSERT_EQ(a.fd, b.fd) << "the two tables gave different numbers: the case shows nothing";
        }
      }
    }
    for (int i = 0; i < 2; ++i) {
      Side& s = i == 0 ? a : b;
      SCOPED_TRACE(i == 0 ? "A" : "B");
      if (removed[i]) {
        EXPECT_NE(::access(s.path.c_str(), F_OK), 0) << "its file is still there";
      } else {
        EXPECT_EQ(Difference(ReadFile(s.path), written[i] ? s.content : "before"), "");
      }
      EXPECT_EQ(s.thread.Run(&CountThreadFds), s.fdsBefore) << "descriptors left in its table";
    }
  }
}

// A number whose file is another by now (the caller closed it and opened something else there,
// or put another descriptor on it) is never taken for the one that was opened: its removal is
// refused and leaves both files and the caller's descriptor alone. Below 1024 and above alike.
TEST_F(DescriptorTables, NumberThatNamesAnotherFileNowIsNotRemovedByItsOldName) {
  const std::string opened = dir_ / "opened";
  const std::string other = dir_ / "other";
  MakeFile(other, "other");
  EXPECT_CHILD([&]() -> std::string {
    Checks check;
    const rlimit room{2048, 2048};
    if (::setrlimit(RLIMIT_NOFILE, &room) != 0) {
      return std::string(kChildSkip) + "cannot raise RLIMIT_NOFILE to 2048";
    }
    for (const int first : {0, 1023, 1024, 1025}) {
      for (const char* mode : {"w", "r"}) {
        for (const bool closedFirst : {true, false}) {
          const std::string at = std::to_string(first) + " " + mode +
                                 (closedFirst ? " closed, reopened: " : " replaced with dup2: ");
          MakeFile(opened, "opened");
          const DescriptorsBelow held(first);
          const int fd = zelkor_open_sync(&ring_, opened.c_str(), 6, mode);
          check.True(fd > 0 && (first == 0 || fd == first), at + "open");
          int mine;
          if (closedFirst) {
            check.Equal(zelkor_close_sync(&ring_, fd), 0, at + "close");
            mine = ::open(other.c_str(), O_RDONLY | O_CLOEXEC);  // At the same number.
          } else {
            const int o = ::open(other.c_str(), O_RDONLY | O_CLOEXEC);
            mine = ::dup2(o, fd);
            ::close(o);
          }
          check.Equal(mine, fd, at + "the caller's descriptor at that number");
          check.Equal(zelkor_remove_sync(&ring_, mine), -EBADF, at + "remove");
          check.Equal(ReadFile(opened), std::string(mode[0] == 'w' ? "" : "opened"),
                      at + "the opened file");
          check.Equal(ReadFile(other), std::string("other"), at + "the other file");
          check.True(::fcntl(mine, F_GETFD) != -1, at + "the caller's descriptor is open");
          ::close(mine);
        }
      }
    }
    return check.text();
  });
}

// A removal removes the name only while it names the file that the descriptor has open, "w" and
// "r" alike: a name that names another file now, or is gone, is refused, and the descriptor is
// left alone (the library cannot show that the number still holds what it opened).
TEST_F(DescriptorTables, NameThatNamesAnotherFileNowIsNotRemoved) {
  const std::string path = dir_ / "f";
  const std::string moved = dir_ / "moved";
  for (const char* mode : {"w", "r"}) {
    for (const bool replaced : {false, true}) {
      SCOPED_TRACE(std::string(mode) +
                   (replaced ? ": its name names another file" : ": its name is gone"));
      MakeFile(path, "opened");
      const int fd = zelkor_open_sync(&ring_, path.c_str(), 4, mode);
      ASSERT_GT(fd, 0);
      ASSERT_EQ(::rename(path.c_str(), moved.c_str()), 0);
      if (replaced) {
        MakeFile(path, "another file");
      }
      EXPECT_EQ(zelkor_remove_sync(&ring_, fd), -EBADF);
      EXPECT_EQ(ReadFile(path), replaced ? "another file" : "<missing>");
      EXPECT_EQ(::access(moved.c_str(), F_OK), 0);
      EXPECT_EQ(zelkor_close_sync(&ring_, fd), 0) << "the descriptor was not left alone";
      ::unlink(path.c_str());
    }
  }
}

// Without a ring, close and remove fail with -EINVAL, and still release the descriptor; nothing
// is removed.
TEST_F(DescriptorTables, CloseAndRemoveWithoutARingStillReleaseTheDescriptor) {
  const std::string path = dir_ / "f";
  MakeFile(path, "data");
  const int before = CountThreadFds();
  for (const char* mode : {"w", "r"}) {
    SCOPED_TRACE(mode);
    int fd = zelkor_open_sync(&ring_, path.c_str(), 4, mode);
    ASSERT_GT(fd, 0);
    EXPECT_EQ(zelkor_close_sync(nullptr, fd), -EINVAL);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    fd = zelkor_open_sync(&ring_, path.c_str(), 4, mode);
    ASSERT_GT(fd, 0);
    EXPECT_EQ(zelkor_remove_sync(nullptr, fd), -EINVAL);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(::access(path.c_str(), F_OK), 0);
  }
  EXPECT_EQ(CountThreadFds(), before);
}

// A fork(2) child's descriptor table is a copy of its parent's: a descriptor it inherited was not
// opened in it, and its removal there is refused, leaving the parent's file and the child's
// descriptor alone. The parent still removes its own.
TEST_F(DescriptorTables, ForkChildRemovingAnInheritedDescriptorLeavesTheParentsFile) {
  const std::string path = dir_ / "parents";
  for (const char* mode : {"w", "r"}) {
    SCOPED_TRACE(mode);
    MakeFile(path, "the parent's");
    const int fd = zelkor_open_sync(&ring_, path.c_str(), 12, mode);
    ASSERT_GT(fd, 0);
    const std::string childSays = RunInChild([&]() -> std::string {
      Checks check;
      io_uring own{};  // A child never touches its parent's rings.
      if (io_uring_queue_init(1, &own, 0) != 0) {
        return "no ring in the child";
      }
      check.Equal(zelkor_remove_sync(&own, fd), -EBADF, "the child's removal");
      check.True(::access(path.c_str(), F_OK) == 0, "the parent's file is gone");
      check.True(::fcntl(fd, F_GETFD) != -1, "the child's descriptor was closed");
      io_uring_queue_exit(&own);
      return check.text();
    });
    EXPECT_EQ(childSays, "");
    EXPECT_EQ(zelkor_remove_sync(&ring_, fd), 0);
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
  }
}

// One descriptor table, two threads: one opens, the other closes or removes (a writer queue),
// while the opener runs and after it has exited. A close drops the name, so the number, opened
// again on the same file behind the library's back, is not removed by its old name; a removal
// removes it.
TEST_F(DescriptorTables, DescriptorOpenedInOneThreadIsClosedOrRemovedInAnother) {
  const std::string path = dir_ / "f";
  for (const char* mode : {"w", "r"}) {
    for (const bool openerGone : {false, true}) {
      for (const bool remove : {false, true}) {
        SCOPED_TRACE(std::string(mode) + (openerGone ? ", opener gone" : ", opener running") +
                     (remove ? ", removed" : ", closed"));
        MakeFile(path, "data");
        int fd = -1;
        std::optional<TableThread> opener;
        if (openerGone) {
          std::thread([&] { fd = zelkor_open_sync(&ring_, path.c_str(), 4, mode); }).join();
        } else {
          opener.emplace(false);
          fd = opener->Run([&] { return zelkor_open_sync(&ring_, path.c_str(), 4, mode); });
        }
        ASSERT_GT(fd, 0);
        if (remove) {
          EXPECT_EQ(zelkor_remove_sync(&ring_, fd), 0);
          EXPECT_NE(::access(path.c_str(), F_OK), 0) << "the file is still there";
          EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the descriptor is still open";
          continue;
        }
        EXPECT_EQ(zelkor_close_sync(&ring_, fd), 0);
        const int mine = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(mine, fd) << "the number was not free again: the case shows nothing";
        EXPECT_EQ(zelkor_remove_sync(&ring_, mine), -EBADF);
        EXPECT_EQ(::access(path.c_str(), F_OK), 0) << "removed by the closed descriptor's name";
        EXPECT_NE(::fcntl(mine, F_GETFD), -1);
        ::close(mine);
      }
    }
  }
}

// Two hard links of one file, opened at numbers that differ by 16: each removal removes the name
// that its own descriptor was opened under, whichever is removed first.
TEST_F(DescriptorTables, HardLinksAtNumbersSixteenApartEachRemoveTheirOwnName) {
  const std::string first = dir_ / "first";
  const std::string second = dir_ / "second";
  for (const char* mode : {"r", "w"}) {
    for (const bool higherFirst : {true, false}) {
      SCOPED_TRACE(std::string(mode) + (higherFirst ? ", higher removed first" : ", lower first"));
      MakeFile(first, "one file");
      ASSERT_EQ(::link(first.c_str(), second.c_str()), 0);
      int low = -1;
      {
        const DescriptorsBelow held(40);
        ASSERT_TRUE(held.ok());
        low = zelkor_open_sync(&ring_, first.c_str(), 8, mode);
      }
      ASSERT_EQ(low, 40);
      int high = -1;
      {
        const DescriptorsBelow held(56);
        ASSERT_TRUE(held.ok());
        high = zelkor_open_sync(&ring_, second.c_str(), 8, mode);
      }
      ASSERT_EQ(high, 56);
      const int order[2] = {higherFirst ? high : low, higherFirst ? low : high};
      for (const int fd : order) {
        const std::string& own = fd == low ? first : second;
        const std::string& other = fd == low ? second : first;
        SCOPED_TRACE(fd);
        const bool otherThere = ::access(other.c_str(), F_OK) == 0;
        EXPECT_EQ(zelkor_remove_sync(&ring_, fd), 0);
        EXPECT_NE(::access(own.c_str(), F_OK), 0) << "its own name is still there";
        EXPECT_EQ(::access(other.c_str(), F_OK) == 0, otherThere) << "the other name went";
      }
      ::unlink(first.c_str());
      ::unlink(second.c_str());
    }
  }
}

// Four threads, each with a descriptor table of its own and so mostly at the same numbers, open
// files to write and remove them, all at once: every removal removes its own thread's file.
TEST_F(DescriptorTables, FourTablesRemovingWriteDescriptorsAtOnceEachRemoveTheirOwn) {
  constexpr int kTables = 4;
#if defined(FILE_OPERATE_TSAN)
  constexpr int kRounds = 100;
#else
  constexpr int kRounds = 400;
#endif
  std::atomic<int> ready{0};
  std::vector<std::string> failures(kTables);
  std::vector<std::thread> threads;
  for (int t = 0; t < kTables; ++t) {
    threads.emplace_back([&, t] {
      std::string& failure = failures[static_cast<size_t>(t)];
      if (::unshare(CLONE_FILES) != 0) {
        failure = "unshare failed";
      }
      ++ready;
      while (ready.load() < kTables) {
        std::this_thread::yield();
      }
      const std::string path = dir_ / ("t" + std::to_string(t));
      for (int i = 0; i < kRounds && failure.empty(); ++i) {
        const int fd = zelkor_open_sync(&ring_, path.c_str(), 0, "w");
        if (fd <= 0) {
          failure = "open " + std::to_string(i) + ": " + std::to_string(fd);
        } else if (const int removed = zelkor_remove_sync(&ring_, fd); removed != 0) {
          failure = "remove " + std::to_string(i) + ": " + std::to_string(removed);
        } else if (::access(path.c_str(), F_OK) == 0) {
          failure = "remove " + std::to_string(i) + " left the file";
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (int t = 0; t < kTables; ++t) {
    EXPECT_EQ(failures[static_cast<size_t>(t)], "") << "thread " << t;
  }
}

// A thread with a table of its own opens one name of a file and ends without a close; the test's
// table has opened another name of the same file at the same number meanwhile. Its removal takes
// its own name, never the one that the ended table left.
TEST_F(DescriptorTables, EndedTablesEntryNeverTakesThePlaceOfTheCallersOwn) {
  const std::string theirs = dir_ / "theirs";
  const std::string mine = dir_ / "mine";
  MakeFile(theirs, "one file");
  ASSERT_EQ(::link(theirs.c_str(), mine.c_str()), 0);
  int fd = -1;
  {
    TableThread other(true);
    ASSERT_TRUE(other.unshared());
    const int theirsFd =
        other.Run([&] { return zelkor_open_sync(&ring_, theirs.c_str(), 8, "r"); });
    fd = zelkor_open_sync(&ring_, mine.c_str(), 8, "r");
    ASSERT_EQ(fd, theirsFd) << "the two tables gave different numbers: the case shows nothing";
  }
  EXPECT_EQ(zelkor_remove_sync(&ring_, fd), 0);
  EXPECT_NE(::access(mine.c_str(), F_OK), 0) << "the caller's name is still there";
  EXPECT_EQ(::access(theirs.c_str(), F_OK), 0) << "the ended table's name was removed";
}

// What the clone(2) child below does: at the number of its parent's descriptor, in its own copy
// of the table, it opens another file and removes it.
struct StorageSharingChild {
  int parentsFd;
  std::string path;
  std::string failure;
};

int RunStorageSharingChild(void* arg) {
  auto* child = static_cast<StorageSharingChild*>(arg);
  io_uring own{};
  if (io_uring_queue_init(1, &own, 0) != 0) {
    child->failure = "no ring in the child";
    ::_exit(1);
  }
  ::close(child->parentsFd);  // The child's copy of it.
  const int fd = zelkor_open_sync(&own, child->path.c_str(), 0, "r");
  if (fd != child->parentsFd) {
    child->failure = "the child's open gave " + std::to_string(fd);
  } else if (const int removed = zelkor_remove_sync(&own, fd); removed != 0) {
    child->failure = "the child's removal: " + std::to_string(removed);
  }
  io_uring_queue_exit(&own);
  ::_exit(0);
}

// A clone(2) child made by glibc's clone() shares the memory and the thread-local storage of the
// thread that made it, but has a descriptor table of its own: its open and removal at the number
// of the parent's descriptor act on its own file, and the parent's descriptor is still the
// parent's to remove.
TEST_F(DescriptorTables, CloneChildSharingTheThreadsStorageHasDescriptorsOfItsOwn) {
#if defined(FILE_OPERATE_TSAN)
  GTEST_SKIP() << "ThreadSanitizer does not follow a clone(2) child that shares the memory";
#endif
  const std::string parents = dir_ / "parents";
  const std::string childs = dir_ / "childs";
  for (const char* mode : {"r", "w"}) {
    SCOPED_TRACE(mode);
    MakeFile(parents, "the parent's");
    MakeFile(childs, "the child's");
    const int fd = zelkor_open_sync(&ring_, parents.c_str(), 12, mode);
    ASSERT_GT(fd, 0);
    StorageSharingChild child{fd, childs, ""};
    constexpr size_t kStack = 1U << 20;
    void* stack =
        ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(stack, MAP_FAILED);
    const pid_t pid = ::clone(&RunStorageSharingChild, static_cast<char*>(stack) + kStack,
                              CLONE_VM | SIGCHLD, &child);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::munmap(stack, kStack);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(child.failure, "");
    EXPECT_NE(::access(childs.c_str(), F_OK), 0) << "the child's file is still there";
    EXPECT_EQ(zelkor_remove_sync(&ring_, fd), 0);
    EXPECT_NE(::access(parents.c_str(), F_OK), 0) << "the parent's file is still there";
    ::unlink(childs.c_str());
  }
}

#if defined(FILE_OPERATE_OWN_ZELKOR)
// Runs `count` threads, each in a descriptor table of its own, that open a file each "r" and end
// without closing it, one after the other or all at once; the numbers that they got. Returns once
// every one of them has gone from the kernel too: a joined thread may still be on its way out
// (its joiner is woken before it lets go of its memory and its table).
std::vector<int> OpenInTablesThatEnd(io_uring* ring, const ScratchDir& dir, int count,
                                     bool atOnce) {
  std::vector<int> fds(static_cast<size_t>(count), -1);
  std::vector<pid_t> tids(static_cast<size_t>(count), 0);
  std::atomic<int> opened{0};
  const auto run = [&](int t) {
    tids[static_cast<size_t>(t)] = ::gettid();
    if (::unshare(CLONE_FILES) != 0) {
      return;
    }
    const std::string path = dir / ("gone" + std::to_string(t));
    MakeFile(path, "x");
    fds[static_cast<size_t>(t)] = zelkor_open_sync(ring, path.c_str(), 1, "r");
    ++opened;
    while (atOnce && opened.load() < count) {
      std::this_thread::yield();
    }
  };
  if (atOnce) {
    std::vector<std::thread> threads;
    for (int t = 0; t < count; ++t) {
      threads.emplace_back(run, t);
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
  } else {
    for (int t = 0; t < count; ++t) {
      std::thread(run, t).join();
    }
  }
  for (const pid_t tid : tids) {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    for (int waited = 0; ::access(task.c_str(), F_OK) == 0 && waited < 10000; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return fds;
}
#endif

// What the name table keeps is bounded: an entry goes with its descriptor's close in whichever
// thread of its table, and an entry of a table that no live thread holds goes with the next open
// or close at its number. So neither a writer queue that closes in another thread nor threads
// with tables of their own that end without a close make it grow.
TEST_F(DescriptorTables, NameTableKeepsNoEntryOfAClosedDescriptorOrOfATableThatIsGone) {
#if !defined(FILE_OPERATE_OWN_ZELKOR)
  GTEST_SKIP() << "needs our own ring library: what its name table keeps";
#else
  const std::string path = dir_ / "f";
  MakeFile(path, "data");
  const size_t before = zelkor::NameCount();
#if defined(FILE_OPERATE_TSAN)
  constexpr int kMany = 200;
#else
  constexpr int kMany = 2000;
#endif
  for (const char* mode : {"w", "r"}) {
    for (const bool openerGone : {false, true}) {
      SCOPED_TRACE(std::string(mode) + (openerGone ? ", opener gone" : ", opener running"));
      TableThread opener(false);
      for (int i = 0; i < kMany / 10; ++i) {
        int fd = -1;
        if (openerGone) {
          std::thread([&] { fd = zelkor_open_sync(&ring_, path.c_str(), 4, mode); }).join();
        } else {
          fd = opener.Run([&] { return zelkor_open_sync(&ring_, path.c_str(), 4, mode); });
        }
        ASSERT_GT(fd, 0);
        ASSERT_EQ(zelkor_close_sync(&ring_, fd), 0);
      }
      EXPECT_EQ(zelkor::NameCount(), before);
    }
  }
  for (const bool atOnce : {false, true}) {
    SCOPED_TRACE(atOnce ? "tables that end at once" : "tables that end one after the other");
    const int count = atOnce ? kMany / 10 : kMany;
    const std::vector<int> fds = OpenInTablesThatEnd(&ring_, dir_, count, atOnce);
    for (const int fd : fds) {
      ASSERT_EQ(fd, fds[0]) << "the tables gave different numbers: the case shows nothing";
    }
    ASSERT_GT(fds[0], 0);
    EXPECT_LE(zelkor::NameCount(), before + (atOnce ? static_cast<size_t>(count) : 1U));
    // An open and a removal at that number in the test's table: what the ended tables left there
    // goes with the open.
    const int fd = zelkor_open_sync(&ring_, path.c_str(), 4, "r");
    ASSERT_EQ(fd, fds[0]);
    EXPECT_EQ(zelkor::NameCount(), before + 1);
    ASSERT_EQ(zelkor_remove_sync(&ring_, fd), 0);
    EXPECT_EQ(zelkor::NameCount(), before);
    MakeFile(path, "data");
  }
#endif
}

}  // namespace
