// fork(2) at any moment: the child neither hangs nor uses the parent's rings, and the parent's
// ring path keeps working. On real io_uring and real files.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "file_operate/FileOperate.h"
#include "log/file_op_log.h"
#include "ring_submissions.h"
#include "support/capture_log.h"
#include "support/checks.h"
#include "support/child.h"
#include "support/fork_gate.h"
#include "support/fresh_service.h"
#include "support/ring_probe.h"
#include "support/scratch_dir.h"
#include "support/seccomp_filter.h"
#include "sysio/process_incarnation.h"

using ::testing::IsEmpty;

namespace {

// The child's own log: the child runs one thread, so its sink needs no lock (a lock of the
// parent's test sink may have been held by another thread at the fork).
std::vector<std::string>* g_childLines = nullptr;

void ChildSink(int /*type*/, int level, uint32_t /*domain*/, const char* /*tag*/,
               const char* line) {
  g_childLines->push_back(DescribeRecord(level, line));
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// What a forked child does: every operation works through standard I/O with the documented
// lines, and no ring is touched. Returns 0, or the number of the step that went wrong.
int UseTheServiceInTheChild(const ScratchDir& dir) {
  std::vector<std::string> lines;
  g_childLines = &lines;
  FileOpSetLogSink(&ChildSink);
  FileOperate& service = FileOperate::GetInstance();
  const std::string path = dir / ("child" + std::to_string(::getpid()));
  std::string data = Pattern(300000, 5);
  const int buffer = MakeMemfd(data);
  if (service.WriteFile(path, buffer, Bytes(data), data.size()) != 0 || ReadFile(path) != data) {
    return 1;
  }
  if (lines != std::vector<std::string>{"E WriteFileUring: uring init failed"}) {
    return 2;
  }
  lines.clear();
  // With addr null only the ring path could write, and it must refuse.
  if (service.WriteFile(path, buffer, nullptr, data.size()) != -1 ||
      lines != std::vector<std::string>{"E WriteFileUring: uring init failed",
                                        "E WriteFileStdio: addr is null"}) {
    return 3;
  }
  ::close(buffer);
  lines.clear();
  if (service.WriteFileAppend(path, -1, Bytes(data), 10) != 0 || !lines.empty() ||
      ReadFile(path) != data + data.substr(0, 10)) {
    return 4;
  }
  if (service.RemoveFile(path) != 0 || Exists(path) ||
      lines != std::vector<std::string>{"I RemoveFile: begin remove file[" + path + "]",
                                        "E RemoveFileUring: uring init failed"}) {
    return 5;
  }
  // The default sink's lock may have been held by the parent's logging thread at the fork.
  // (Off the parent's busy pipe, where a short line could wait behind the parent's long ones.)
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(devNull, STDERR_FILENO);
  FileOpSetLogSink(nullptr);
  FILE_OP_LOGE("the child logs through the default sink too");
  return 0;
}

TEST(Fork, ChildForkedDuringRingWritesUsesStdioAndLeavesTheParentsRingsAlone) {
  SKIP_WITHOUT_RINGS();
  ScratchDir dir;
  FileOperate& service = FileOperate::GetInstance();
  CaptureLog log;
  constexpr int kWriters = 6;
  constexpr int kForks = 24;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<long> writes{0};
  ForkGate gate(kWriters + 1);
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      std::string data = Pattern(size_t{1} << (16 + t % 4), static_cast<unsigned>(t));
      const int buffer = MakeMemfd(data);
      const std::string path = dir / ("w" + std::to_string(t));
      while (!stop) {
        gate.Pass();
        // addr null: a write that did not go through the ring fails.
        if (service.WriteFile(path, buffer, nullptr, data.size()) != 0) {
          ++failures;
        }
        ++writes;
      }
      gate.Leave();
      if (ReadFile(path) != data) {
        ++failures;
      }
      ::close(buffer);
    });
  }
  // Keep the default sink busy too, on a pipe that is drained slowly, so that its lock is held
  // most of the time: a child forked meanwhile must still be able to log.
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  const int savedStderr = ::dup(STDERR_FILENO);
  ::dup2(pipeFds[1], STDERR_FILENO);
  std::thread drain([&] {
    char buf[4096];
    while (::read(pipeFds[0], buf, sizeof(buf)) > 0) {
      ::usleep(50);
    }
  });
  std::thread logger([&] {
    const std::string line(8000, 'l');
    while (!stop) {
      gate.Pass();
      FileOpDefaultLogSink(3, FILE_OP_LOG_INFO, FILE_OP_LOG_DOMAIN, FILE_OP_LOG_TAG, line.c_str());
    }
    gate.Leave();
  });
  int childrenOk = 0;
  for (int i = 0; i < kForks; ++i) {
    while (writes < (i + 1) * 4) {
      std::this_thread::yield();
    }
    ChildOptions options;
    options.fork = [&gate] { return gate.Fork(); };
    options.alarmSeconds = 10;
    const std::string childSays = RunInChild(
        [&] {
          const int step = UseTheServiceInTheChild(dir);
          return step == 0 ? std::string() : "child failed at step " + std::to_string(step);
        },
        options);
    if (!childSays.empty()) {
      ADD_FAILURE() << childSays;
      break;
    }
    ++childrenOk;
  }
  stop = true;
  for (std::thread& t : writers) {
    t.join();
  }
  logger.join();
  ::dup2(savedStderr, STDERR_FILENO);
  ::close(savedStderr);
  ::close(pipeFds[1]);
  drain.join();
  ::close(pipeFds[0]);

  EXPECT_EQ(childrenOk, kForks);
  EXPECT_EQ(failures, 0);
  // The parent's rings still serve it after every child has come and gone.
  std::string data = Pattern(123457, 9);
  const int buffer = MakeMemfd(data);
  EXPECT_EQ(service.WriteFile(dir / "after", buffer, nullptr, data.size()), 0);
  EXPECT_EQ(ReadFile(dir / "after"), data);
  ::close(buffer);
  MakeFile(dir / "gone", "x");
  EXPECT_EQ(service.RemoveFile(dir / "gone"), 0);
  EXPECT_FALSE(Exists(dir / "gone"));
  std::vector<std::string> lines = log.Lines();
  EXPECT_THAT(lines,
              testing::ElementsAre("I RemoveFile: begin remove file[" + (dir / "gone") + "]"));
}

TEST(Fork, ChildNeverSubmitsToTheParentsRingsAndTheyKeepWorking) {
  // What the kernel counts on each of the parent's rings (SqTail in /proc/self/fdinfo) does not
  // move while only a child works, on whichever route the steps run; afterwards the parent's
  // rings take its work again (and count it, where the steps run on them).
  SKIP_WITHOUT_RINGS();
  ScratchDir dir;
  FileOperate& service = FileOperate::GetInstance();
  CaptureLog log;
  std::string data = Pattern(70000, 4);
  const int buffer = MakeMemfd(data);
  ASSERT_EQ(service.WriteFile(dir / "first", buffer, nullptr, data.size()), 0);
  MakeFile(dir / "gone", "x");
  ASSERT_EQ(service.RemoveFile(dir / "gone"), 0);
  const std::optional<RingTails> before = ReadRingTails();
  ASSERT_TRUE(before.has_value());
  ASSERT_FALSE(before->empty()) << "the service set up no ring";
  uint64_t submittedSoFar = 0;
  for (const auto& ring : *before) {
    submittedSoFar += ring.second;
  }
  EXPECT_CHILD([&]() -> std::string {
    for (int i = 0; i < 20; ++i) {
      if (const int step = UseTheServiceInTheChild(dir)) {
        return "child failed at step " + std::to_string(step);
      }
    }
    return "";
  });
  const std::optional<RingTails> afterChild = ReadRingTails();
  ASSERT_TRUE(afterChild.has_value());
  EXPECT_EQ(*afterChild, *before) << "a child submitted to the parent's rings";
  ASSERT_EQ(service.WriteFile(dir / "after", buffer, nullptr, data.size()), 0);
  EXPECT_EQ(ReadFile(dir / "after"), data);
  MakeFile(dir / "gone", "x");
  EXPECT_EQ(service.RemoveFile(dir / "gone"), 0);
  EXPECT_FALSE(Exists(dir / "gone"));
  const std::optional<uint64_t> parentSubmitted = RingSubmissionsSince(*afterChild);
  ASSERT_TRUE(parentSubmitted.has_value());
  if (submittedSoFar > 0) {
    EXPECT_GT(*parentSubmitted, 0U) << "the parent's rings took none of its work";
  } else {
    EXPECT_EQ(*parentSubmitted, 0U);
  }
  ::close(buffer);
}

TEST(Fork, ChildOfAnIdleServiceWritesWhileTheParentDoes) {
  SKIP_WITHOUT_RINGS();
  ScratchDir dir;
  FileOperate& service = FileOperate::GetInstance();
  CaptureLog log;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(20);
    int rc = 0;
    for (int i = 0; i < 50 && rc == 0; ++i) {
      rc = UseTheServiceInTheChild(dir);
    }
    ::_exit(rc);
  }
  std::string data = Pattern(1 << 20, 3);
  const int buffer = MakeMemfd(data);
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(service.WriteFile(dir / "parent", buffer, nullptr, data.size()), 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(service.WriteFile(dir / "parent", buffer, nullptr, data.size()), 0);
  EXPECT_EQ(ReadFile(dir / "parent"), data);
  EXPECT_THAT(log.Lines(), IsEmpty());
  ::close(buffer);
}

TEST(Fork, ForkWhileARingCallLogsIntoAStandardErrorThatDrainsSlowly) {
  // A failing ring open logs while it holds the open ring's lock, and the default sink holds its
  // own lock while standard error takes the line. A fork must wait for both in that order (the
  // ring handler's before the log's), or the forking thread holds the log's lock while waiting
  // for the ring's, and the logging thread the other way round, for good. In a child with its
  // own rings, under an alarm: a hang fails the test.
  SKIP_WITHOUT_RINGS();
  ScratchDir dir;
  ChildOptions options;
  options.alarmSeconds = 30;
  EXPECT_CHILD(
      [&]() -> std::string {
        FreshFileOperate service;
        FileOpSetLogSink(nullptr);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0 || ::dup2(fds[1], STDERR_FILENO) < 0) {
          return "no pipe for standard error";
        }
        std::atomic<bool> stop{false};
        std::thread drain([&] {
          char buf[1024];
          while (::read(fds[0], buf, sizeof(buf)) > 0) {
            ::usleep(20);
          }
        });
        // A long path whose open fails: a long line, logged under the open ring's lock.
        std::string missing = dir / "missing";
        for (int i = 0; i < 10; ++i) {
          missing += "/" + std::string(200, 'm');
        }
        std::thread logger([&] {
          while (!stop) {
            service.WriteFileUring(missing, -1, 1);
          }
        });
        int forked = 0;
        for (; forked < 200; ++forked) {
          const pid_t pid = ::fork();
          if (pid == 0) {
            ::_exit(0);
          }
          if (pid < 0 || ::waitpid(pid, nullptr, 0) != pid) {
            break;
          }
        }
        stop = true;
        logger.join();
        ::close(fds[1]);
        ::dup2(fds[0], STDERR_FILENO);  // The drain's pipe has no writer left: it ends.
        drain.join();
        ::close(fds[0]);
        return forked == 200 ? "" : "fork " + std::to_string(forked) + " failed";
      },
      options);
}

TEST(Fork, InstanceDestroyedWhileAnotherLivesIsNoLongerLockedByAFork) {
  // Every instance's ring locks are taken by each fork; one that is destroyed must leave that
  // list, or a later fork would lock memory that is no longer a mutex. The instance is made in
  // storage of the test's own, destroyed, and its storage overwritten with words that make any
  // mutex there look locked (by another thread, for good): a fork that still takes a lock there
  // hangs, which the alarm turns into a failure. The living instances (made before it, after it,
  // and after it was gone, in its place on the list) go on working in the parent; the child
  // makes its writes through standard I/O.
  SKIP_WITHOUT_RINGS();
  ScratchDir dir;
  ChildOptions options;
  options.alarmSeconds = 20;
  EXPECT_CHILD(
      [&]() -> std::string {
        Checks check;
        CaptureLog log;
        FreshFileOperate before;
        alignas(FreshFileOperate) unsigned char storage[sizeof(FreshFileOperate)];
        auto* gone = new (storage) FreshFileOperate;
        FreshFileOperate after;
        gone->~FreshFileOperate();
        const uint32_t locked = 1;  // __lock, __kind and the rest: held, and never released.
        for (size_t at = 0; at + sizeof(locked) <= sizeof(storage); at += sizeof(locked)) {
          std::memcpy(storage + at, &locked, sizeof(locked));
        }
        FreshFileOperate later;
        FileOperate* const living[] = {&before, &after, &later};
        std::string data = Pattern(70000, 6);
        const int buffer = MakeMemfd(data);
        for (int round = 0; round < 2; ++round) {
          const std::string said = RunInChild([&]() -> std::string {
            const std::string path = dir / "child";
            for (FileOperate* service : living) {
              if (service->WriteFile(path, buffer, Bytes(data), data.size()) != 0) {
                return "the child's writes failed";
              }
            }
            return ReadFile(path) == data ? "" : "the child's file is not exact";
          });
          check.Equal(said, std::string(), "child " + std::to_string(round));
          // Without `addr` only the rings can write: they still work here.
          for (FileOperate* service : living) {
            const std::string path = dir / "parent";
            check.Equal(service->WriteFile(path, buffer, nullptr, data.size()), 0, "the parent");
            check.True(ReadFile(path) == data, "the parent's file is exact");
          }
        }
        ::close(buffer);
        // The child's lines are its own; the parent's rings logged nothing.
        check.Equal(log.Lines(), std::vector<std::string>{}, "the parent's lines");
        return check.text();
      },
      options);
}

// Whether a mapping of this process is wiped in a child (VmFlags "wf" in /proc/self/smaps).
bool HasWipeOnForkMapping() {
  std::ifstream smaps("/proc/self/smaps");
  for (std::string line; std::getline(smaps, line);) {
    if (line.rfind("VmFlags:", 0) == 0 && (line + " ").find(" wf ") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Where the kernel cannot wipe a page on fork (MADV_WIPEONFORK refused, as before Linux 4.14), a
// forked child still gets an incarnation of its own, so it never takes its parent's rings or
// kept pipe pairs for its own: the fork handler clears the one it inherited.
TEST(Fork, ChildGetsAnIncarnationOfItsOwnWhereNoPageIsWipedOnFork) {
  EXPECT_CHILD([]() -> std::string {
    if (!FailSystemCall(SYS_madvise, EINVAL, 2, MADV_WIPEONFORK)) {
      return std::string(kChildSkip) + "no seccomp filter here";
    }
    // Nothing in this process has asked for its incarnation before.
    const uint64_t mine = sysio::ProcessIncarnation();
    if (HasWipeOnForkMapping()) {
      return "the incarnation was drawn before the filter: the test shows nothing";
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::_exit(sysio::ProcessIncarnation() != mine && sysio::IncarnationIsThisProcess() ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
      return "fork failed";
    }
    Checks check;
    check.True(WIFEXITED(status) && WEXITSTATUS(status) == 0,
               "the child had its parent's incarnation");
    check.Equal(sysio::ProcessIncarnation(), mine, "the parent's incarnation");
    return check.text();
  });
}

}  // namespace
