// A caller thread with a context of its own: its own cwd, root or umask (unshare(CLONE_FS)) or
// its own descriptor table (unshare(CLONE_FILES)), changed before its first ring call or after
// it. Every call must act in the calling thread's context, as its system calls would, on both
// routes: the kernel's io-wq workers, which carry the ring's requests, keep the context their
// thread had when they were made. Then the process that is not the rings' owner although it has
// their owner's pid: a child forked into a new pid namespace, where it is pid 1 again.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <liburing.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log/file_op_log.h"
#include "ring_submissions.h"
#include "support/capture_log.h"
#include "support/checks.h"
#include "support/child.h"
#include "support/fresh_service.h"
#include "support/ring_probe.h"
#include "support/scratch_dir.h"
#include "support/seccomp_filter.h"
#include "zelkor/steps.h"
#include "zelkor/zelkor.h"

namespace {

// The descriptors of a table, as /proc shows it: "self" for the thread group leader's (the
// process's), "thread-self" for the calling thread's.
std::set<int> Descriptors(const char* whose) {
  std::set<int> fds;
  DIR* dir = ::opendir((std::string("/proc/") + whose + "/fd").c_str());
  if (dir == nullptr) {
    return fds;
  }
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] != '.' && fd != own) {
      fds.insert(fd);
    }
  }
  ::closedir(dir);
  return fds;
}

// One case's directories (`a` is the process's cwd, `b` the thread's own, `jail` its root) and
// what its steps share.
struct Run {
  std::string a;
  std::string b;
  std::string jail;
  int decoy = -1;
};

// One step of a case: "" or what went wrong.
using Step = std::function<std::string(FileOperate& service, Run& run)>;

struct ContextCase {
  const char* name;
  int unshare;  // CLONE_FS or CLONE_FILES
  Step before;  // on the thread, before it unshares (may be empty)
  Step body;    // on the thread, after it has unshared
  Step after;   // on the process's main thread, after the thread has ended (may be empty)
};

const std::string kFrame = Pattern(300000, 7);
const std::string kOther = "another file's bytes";

// A buffer of kFrame in the calling thread's descriptor table.
struct Buffer {
  Buffer() : fd(MakeMemfd(kFrame)), bytes(kFrame) {}
  ~Buffer() { ::close(fd); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  int fd;
  std::string bytes;
};

std::string WriteFrame(FileOperate& service, const std::string& path) {
  Buffer buffer;
  return service.WriteFile(path, buffer.fd, Bytes(buffer.bytes), buffer.bytes.size()) == 0
             ? ""
             : "WriteFile failed\n";
}

std::string JailedName() { return "/jailed-" + std::to_string(::getpid()) + ".raw"; }

std::vector<ContextCase> Cases() {
  return {
      {"cwd", CLONE_FS, nullptr,
       [](FileOperate& service, Run& r) {
         Checks check;
         check.Equal(::chdir(r.b.c_str()), 0, "chdir");
         check.Equal(WriteFrame(service, "rel.raw"), std::string(), "write");
         check.True(ReadFile(r.b + "/rel.raw") == kFrame, "the thread's cwd has the frame");
         check.True(ReadFile(r.a + "/rel.raw") == kOther, "the process's cwd's file is left");
         return check.text();
       },
       nullptr},
      {"remove", CLONE_FS, nullptr,
       [](FileOperate& service, Run& r) {
         Checks check;
         MakeFile(r.b + "/rel.raw", "to be removed");
         check.Equal(::chdir(r.b.c_str()), 0, "chdir");
         check.Equal(service.RemoveFile("rel.raw"), 0, "RemoveFile");
         check.Equal(ReadFile(r.b + "/rel.raw"), std::string("<missing>"), "the thread's file");
         check.True(ReadFile(r.a + "/rel.raw") == kOther, "the process's cwd's file is left");
         return check.text();
       },
       nullptr},
      {"umask", CLONE_FS, nullptr,
       [](FileOperate& service, Run& r) {
         Checks check;
         ::umask(077);
         const std::string path = r.a + "/masked.raw";
         check.Equal(WriteFrame(service, path), std::string(), "write");
         struct stat st {};
         check.Equal(::stat(path.c_str(), &st), 0, "stat");
         check.Equal(st.st_mode & 0777, 0600U, "mode under the thread's umask");
         return check.text();
       },
       nullptr},
      {"chroot", CLONE_FS, nullptr,
       [](FileOperate& service, Run& r) -> std::string {
         if (::chroot(r.jail.c_str()) != 0) {
           return std::string(kChildSkip) + "chroot: " + std::strerror(errno);
         }
         Checks check;
         check.Equal(::chdir("/"), 0, "chdir");
         check.Equal(WriteFrame(service, JailedName()), std::string(), "write");
         return check.text();
       },
       [](FileOperate&, Run& r) {
         Checks check;
         check.True(ReadFile(r.jail + JailedName()) == kFrame, "the frame inside the jail");
         check.True(ReadFile(JailedName()) == "<missing>", "nothing outside the jail");
         ::unlink(JailedName().c_str());
         return check.text();
       }},
      {"own descriptor table", CLONE_FILES, nullptr,
       [](FileOperate& service, Run& r) {
         Checks check;
         // The thread's lowest free descriptors hold files of its own, which the process's
         // table has free or holds pipes at: a descriptor resolved in the wrong table hits one of
         // them. (After a ring call the thread's copy of the table holds the pipe pair kept for
         // the write ring: its copies are closed first, so that the pair's numbers name
         // sentinels here.)
         for (const int fd : Descriptors("thread-self")) {
           struct stat st {};
           if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
             ::close(fd);
           }
         }
         std::vector<int> sentinels;
         for (int i = 0; i < 4; ++i) {
           sentinels.push_back(
               ::open((r.b + "/sentinel").c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
         }
         const std::set<int> mine = Descriptors("thread-self");
         const std::set<int> process = Descriptors("self");
         const std::string path = r.a + "/own.raw";
         check.Equal(WriteFrame(service, path), std::string(), "write");
         check.True(ReadFile(path) == kFrame, "the frame");
         check.Equal(service.RemoveFile(path), 0, "RemoveFile");
         check.Equal(ReadFile(path), std::string("<missing>"), "removed");
         check.True(Descriptors("thread-self") == mine, "the thread's descriptors");
         check.True(Descriptors("self") == process, "the process's descriptors");
         check.Equal(ReadFile(r.b + "/sentinel"), std::string(), "the sentinels' file");
         for (const int fd : sentinels) {
           check.True(::fcntl(fd, F_GETFD) >= 0, "sentinel " + std::to_string(fd) + " open");
           ::close(fd);
         }
         return check.text();
       },
       nullptr},
      {"own buffer descriptor", CLONE_FILES,
       // The process's table keeps another file at the number that the buffer then gets in
       // the thread's own table.
       [](FileOperate&, Run& r) {
         r.decoy = ::open((r.a + "/rel.raw").c_str(), O_RDONLY | O_CLOEXEC);
         return std::string(r.decoy >= 0 ? "" : "decoy");
       },
       [](FileOperate& service, Run& r) -> std::string {
         ::close(r.decoy);  // The thread's copy only.
         Buffer buffer;
         if (buffer.fd != r.decoy) {
           return std::string(kChildSkip) + "the buffer did not get the decoy's number";
         }
         Checks check;
         const std::string path = r.a + "/buffer.raw";
         check.Equal(service.WriteFile(path, buffer.fd, Bytes(buffer.bytes), buffer.bytes.size()),
                     0, "WriteFile");
         check.True(ReadFile(path) == kFrame, "the frame, not the decoy's bytes");
         return check.text();
       },
       [](FileOperate&, Run& r) {
         ::close(r.decoy);
         return std::string();
       }},
  };
}

// One case in a child process, on a thread that has made a ring call first (`used`) or not.
std::string RunContextCase(const ContextCase& c, bool used, const ScratchDir& scratch) {
  Run run{scratch / "a", scratch / "b", scratch / "jail"};
  for (const std::string& dir : {run.a, run.b, run.jail}) {
    ::mkdir(dir.c_str(), 0755);
  }
  MakeFile(run.a + "/rel.raw", kOther);
  if (::chdir(run.a.c_str()) != 0) {
    return "chdir";
  }
  ::umask(022);
  CaptureLog log;
  FreshFileOperate service;
  std::string says;
  std::thread([&] {
    if (used) {
      says = WriteFrame(service, run.a + "/warm-up.raw");
    }
    if (says.empty() && c.before) {
      says = c.before(service, run);
    }
    if (says.empty() && ::unshare(c.unshare) != 0) {
      says = std::string(kChildSkip) + "unshare: " + std::strerror(errno);
    }
    if (says.empty()) {
      says = c.body(service, run);
    }
  }).join();
  if (c.after) {
    const std::string after = c.after(service, run);
    says = says.rfind(kChildSkip, 0) == 0 ? says : says + after;
  }
  for (const std::string& line : log.Lines()) {
    if (line.rfind("I RemoveFile: begin remove", 0) != 0) {
      says += "line: " + line + "\n";
    }
  }
  return says;
}

TEST(CallerContext, EveryCallActsInTheCallingThreadsOwnContext) {
  SKIP_WITHOUT_RINGS();
  for (const ContextCase& c : Cases()) {
    for (const bool used : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (used ? ", after a ring call" : ", fresh thread"));
      ScratchDir scratch;
      EXPECT_CHILD([&] { return RunContextCase(c, used, scratch); });
    }
  }
}

// The child's own log: one thread runs there, and a lock of the parent's sink may have been held
// by another thread at the fork.
std::vector<std::string>* g_childLines = nullptr;

void ChildSink(int /*type*/, int level, uint32_t /*domain*/, const char* /*tag*/,
               const char* line) {
  g_childLines->push_back(DescribeRecord(level, line));
}

// fork(2) into a new pid namespace, whose first process is pid 1. That process ignores the
// alarm that would end a hang (an init ignores signals it has no handler for), so it dies
// with the forking process instead, and its namespace with it.
pid_t ForkIntoNewPidNamespace() {
  if (::unshare(CLONE_NEWPID) != 0) {
    return -1;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  }
  return pid;
}

// The inodes of the pipes open in this process that `before` did not have.
std::set<ino_t> NewPipes(const std::set<ino_t>& before = {}) {
  std::set<ino_t> pipes;
  for (const int fd : Descriptors("self")) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && before.count(st.st_ino) == 0) {
      pipes.insert(st.st_ino);
    }
  }
  return pipes;
}

// A large write through the ring library on `ring`, which takes the pipe pair kept for it.
bool WriteThroughRing(io_uring* ring, const std::string& path, const std::string& content) {
  const int buffer = MakeMemfd(content);
  const int fd = zelkor_open_sync(ring, path.c_str(), content.size(), "w");
  const auto count = static_cast<uint32_t>(content.size());
  const bool wrote =
      fd > 0 && zelkor_write_sync(ring, fd, count, buffer) == static_cast<int32_t>(count);
  const bool closed = fd > 0 && zelkor_close_sync(ring, fd) == 0;
  ::close(buffer);
  return wrote && closed && ReadFile(path) == content;
}

// The rings' owner is pid 1 of a pid namespace, and forks into a new one, where the child is pid
// 1 again: a pid number cannot tell them apart. The child never uses the owner's rings, nor the
// pipe pair kept for a ring of the owner's, while the owner writes on at the same time.
TEST(CallerContext, ChildWithItsParentsPidInANewPidNamespaceNeverUsesItsRings) {
#ifndef FILE_OPERATE_OWN_ZELKOR
  GTEST_SKIP() << "needs our own ring library: the pipe pair it keeps for a ring";
#endif
  SKIP_WITHOUT_RINGS();
  ScratchDir dir;
  const std::string content = Pattern((2U << 20) + 5, 3);
  ChildOptions intoNamespace;
  intoNamespace.fork = &ForkIntoNewPidNamespace;
  const std::string says = RunInChild(
      [&]() -> std::string {
        return RunInChild(
            [&]() -> std::string {
              Checks check;
              check.Equal(::getpid(), 1, "the owner's pid");
              FreshFileOperate service;
              io_uring ring{};
              if (io_uring_queue_init(1, &ring, 0) != 0) {
                return "ring set-up";
              }
              const std::set<ino_t> before = NewPipes();
              check.True(WriteThroughRing(&ring, dir / "owner-ring", content), "owner's write");
              const std::set<ino_t> kept = NewPipes(before);
              check.Equal(kept.size(), size_t{1}, "the owner's kept pipe pairs");
              std::string data = content;
              const int buffer = MakeMemfd(data);
              // The owner writes through its rings all along.
              std::atomic<int> ownerFailures{0};
              std::thread owner([&] {
                for (int i = 0; i < 60; ++i) {
                  if (service.WriteFile(dir / "owner", buffer, nullptr, data.size()) != 0) {
                    ++ownerFailures;
                  }
                }
              });
              const std::string childSays = RunInChild(
                  [&]() -> std::string {
                    Checks inChild;
                    inChild.Equal(::getpid(), 1, "the child's pid");
                    std::vector<std::string> lines;
                    g_childLines = &lines;
                    FileOpSetLogSink(&ChildSink);
                    int failed = 0;
                    for (int i = 0; i < 60; ++i) {
                      failed +=
                          service.WriteFile(dir / "child", buffer, Bytes(data), data.size()) != 0;
                    }
                    inChild.Equal(failed, 0, "the child's failed writes");
                    inChild.True(ReadFile(dir / "child") == content, "the child's file");
                    inChild.Equal(
                        lines, std::vector<std::string>(60, "E WriteFileUring: uring init failed"),
                        "the child's lines");
                    // Called directly, the ring library makes the child a pair of its own.
                    inChild.True(WriteThroughRing(&ring, dir / "child-ring", content),
                                 "the child's write on the inherited ring");
                    for (const ino_t pipe : NewPipes(before)) {
                      inChild.True(
                          kept.count(pipe) == 0,
                          "the child still holds the owner's pipe " + std::to_string(pipe));
                    }
                    return inChild.text();
                  },
                  intoNamespace);
              owner.join();
              check.Equal(childSays, std::string(), "the child");
              check.Equal(ownerFailures.load(), 0, "the owner's failed writes");
              check.True(ReadFile(dir / "owner") == content, "the owner's file");
              check.True(WriteThroughRing(&ring, dir / "owner-ring", content),
                         "the owner's write after the child");
              check.True(!kept.empty() && NewPipes(before).count(*kept.begin()) == 1,
                         "the owner's pipe pair is still kept");
              ::close(buffer);
              io_uring_queue_exit(&ring);
              return check.text();
            },
            intoNamespace);
      },
      ChildOptions{});
  if (says.find("unshare") != std::string::npos || says == "fork failed") {
    GTEST_SKIP() << "no new pid namespace here: " << says;
  }
  EXPECT_EQ(says, "");
}

// Where kcmp(2) is refused (a seccomp filter) while io_uring works, no thread but the leader can
// be shown to share the leader's context and descriptor table: its calls make their steps as the
// system calls (zelkor_thread_submits says 0), submit nothing and keep no pipe pair; the leader,
// which needs no kcmp, is not changed.
TEST(CallerContext, ThreadWhoseKcmpIsRefusedIsNeverTakenForTheLeader) {
#ifndef FILE_OPERATE_OWN_ZELKOR
  GTEST_SKIP() << "needs our own ring library: where its steps run";
#endif
  SKIP_WITHOUT_RINGS();
  ScratchDir dir;
  EXPECT_CHILD([&]() -> std::string {
    Checks check;
    FreshFileOperate service;
    std::string data = Pattern(300001, 5);
    const int buffer = MakeMemfd(data);
    if (!FailSystemCall(SYS_kcmp, EPERM)) {
      return std::string(kChildSkip) + "no seccomp filter here";
    }
    check.Equal(zelkor_thread_submits(), zelkor::RingStepsBuilt() ? 1 : 0, "the leader's answer");
    std::thread thread([&] {
      check.Equal(zelkor_thread_submits(), 0, "the thread's answer");
      const std::set<ino_t> before = NewPipes();
      const std::optional<RingTails> tails = ReadRingTails();
      const std::string path = dir / "thread";
      check.Equal(service.WriteFile(path, buffer, nullptr, data.size()), 0, "the thread's write");
      check.True(ReadFile(path) == data, "the thread's file");
      check.Equal(service.RemoveFile(path), 0, "the thread's removal");
      check.True(tails && RingSubmissionsSince(*tails) == std::optional<uint64_t>(0),
                 "the thread's calls submitted to a ring");
      check.Equal(NewPipes(before).size(), size_t{0}, "pipe pairs kept for the thread");
    });
    thread.join();
    ::close(buffer);
    return check.text();
  });
}

}  // namespace
