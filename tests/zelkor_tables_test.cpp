// A descriptor number names a file only in one descriptor table, and only until it is closed: the
// ring library's calls made in two tables that hold the same number at once each act on their own
// file, and a number that names another file by now is never taken for the one opened. On real
// files, through any ring library that keeps the contract.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <liburing.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/checks.h"
#include "support/child.h"
#include "support/descriptors_below.h"
#include "support/ring_test.h"
#include "support/scratch_dir.h"
#include "zelkor/zelkor.h"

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

// A descriptor opened to be written is removed only while its name still names the file that it
// has open: a name that is gone, or that names another file now, is left alone, and so is the
// descriptor.
TEST_F(DescriptorTables, WriteDescriptorWhoseNameNamesAnotherFileNowIsNotRemoved) {
  const std::string path = dir_ / "f";
  const std::string moved = dir_ / "moved";
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "its name names another file" : "its name is gone");
    const int fd = zelkor_open_sync(&ring_, path.c_str(), 4, "w");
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

}  // namespace
