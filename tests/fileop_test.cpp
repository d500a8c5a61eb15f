// The fileop tool, run as a program: exit statuses, what it prints, and the files it leaves.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "file_operate/Version.h"
#include "support/child.h"
#include "support/ring_probe.h"
#include "support/scratch_dir.h"

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

struct Result {
  int status = -1;  // The exit status; -1 when a signal ended the run...
  int signal = 0;   // ...this one.
  std::string out;
  std::string err;
};

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = std::min(text.find(separator, start), text.size());
    if (end > start) {
      parts.push_back(text.substr(start, end - start));
    }
    start = end + 1;
  }
  return parts;
}

// Makes io_uring_setup fail with ENOSYS in this process and what it executes, as on a kernel
// built without io_uring.
bool DenyRingSetup() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])),
                               filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// How a run of fileop is set up.
struct RunOptions {
  std::string input;               // Its standard input, from a file...
  bool inputThroughPipe = false;   // ...or through a pipe that the test fills.
  bool withoutRings = false;       // io_uring_setup denied, as on a kernel without io_uring.
  const char* stdoutTo = nullptr;  // Standard output into this path instead; "" closes it.
  bool stdinClosed = false;
  bool unprivileged = false;                 // As the user "nobody", when the test runs as root.
  std::vector<std::string> env;              // "NAME=value" added to its environment.
  rlim_t fileSizeLimit = RLIM_INFINITY;      // Its RLIMIT_FSIZE (ulimit -f), in bytes.
  rlim_t addressSpaceLimit = RLIM_INFINITY;  // Its RLIMIT_AS (ulimit -v), in bytes.
  // A file bound over /proc/meminfo, in a mount namespace of the run's own (root only: a run
  // that cannot have one ends with kNoPrivateMounts).
  std::string meminfo;
  std::vector<int> ignoredSignals;  // Ignored when it starts, as nohup ignores SIGHUP.
};

// The status of a run whose private mount namespace could not be made.
constexpr int kNoPrivateMounts = 125;

// Sets up the process of a run, after the fork: false if a step failed.
bool SetUpRun(const RunOptions& options) {
  constexpr uid_t kNobody = 65534;
  if (!options.meminfo.empty() &&
      (::unshare(CLONE_NEWNS) != 0 ||
       ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
       ::mount(options.meminfo.c_str(), "/proc/meminfo", nullptr, MS_BIND, nullptr) != 0)) {
    ::_exit(kNoPrivateMounts);
  }
  for (const int signal : options.ignoredSignals) {
    std::signal(signal, SIG_IGN);
  }
  const rlimit fsize{options.fileSizeLimit, options.fileSizeLimit};
  const rlimit as{options.addressSpaceLimit, options.addressSpaceLimit};
  return (options.fileSizeLimit == RLIM_INFINITY || ::setrlimit(RLIMIT_FSIZE, &fsize) == 0) &&
         (options.addressSpaceLimit == RLIM_INFINITY || ::setrlimit(RLIMIT_AS, &as) == 0) &&
         (!options.withoutRings || DenyRingSetup()) &&
         (!options.unprivileged || ::geteuid() != 0 ||
          (::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0));
}

// A fileop that runs: its process, and the write end of its standard input if that is a pipe.
struct Started {
  pid_t pid = -1;
  int feed = -1;
};

// True once `pid` has ended (it is left to be waited for).
bool Ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// The shared memory that the input buffers of process `pid` hold now: the allocated blocks of
// each of its descriptors that is fileop's memfd.
uint64_t BufferMemory(pid_t pid) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fds.c_str());
  if (dir == nullptr) {
    return 0;
  }
  uint64_t bytes = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string fd = fds + "/" + entry->d_name;
    char link[256];
    const ssize_t n = ::readlink(fd.c_str(), link, sizeof(link) - 1);
    struct stat st {};
    if (n > 0 && std::string(link, static_cast<size_t>(n)).rfind("/memfd:fileop-buffer", 0) == 0 &&
        ::stat(fd.c_str(), &st) == 0) {
      bytes += static_cast<uint64_t>(st.st_blocks) * 512;
    }
  }
  ::closedir(dir);
  return bytes;
}

// Copies the file at `from` (through symbolic links) to a new file `to` of mode 0755.
bool CopyFile(const std::string& from, const std::string& to) {
  const std::string bytes = ReadFile(from);
  if (bytes == "<missing>") {
    return false;
  }
  MakeFile(to, bytes);
  return ::chmod(to.c_str(), 0755) == 0 && ReadFile(to) == bytes;
}

class Fileop : public ::testing::Test {
 protected:
  // Starts fileop with `args` in the scratch directory, its standard streams as `options` say
  // (standard output and error into files of the test, unless redirected).
  Started Start(const std::vector<std::string>& args, const RunOptions& options) {
    std::vector<std::string> command = Split(FILEOP_EMULATOR, '|');
    command.push_back(options.unprivileged && !unprivilegedProgram_.empty() ? unprivilegedProgram_
                                                                            : FILEOP_PATH);
    command.insert(command.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : command) {
      argv.push_back(&arg[0]);
    }
    argv.push_back(nullptr);
    std::vector<std::string> env = options.env;
    if (options.unprivileged) {
      env.insert(env.end(), unprivilegedEnv_.begin(), unprivilegedEnv_.end());
    }
    for (char** e = environ; *e != nullptr; ++e) {
      env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& e : env) {
      envp.push_back(&e[0]);
    }
    envp.push_back(nullptr);

    const std::string in = io_ / "in";
    const std::string out = options.stdoutTo != nullptr ? options.stdoutTo : io_ / "out";
    const std::string err = io_ / "err";
    MakeFile(in, options.inputThroughPipe ? "" : options.input);
    ::unlink((io_ / "out").c_str());
    int feed[2] = {-1, -1};
    if (options.inputThroughPipe && ::pipe2(feed, O_CLOEXEC) != 0) {
      return Started{};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int inFd =
          options.inputThroughPipe ? feed[0] : ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
      const int outFd =
          out.empty() ? -1 : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (inFd < 0 || (outFd < 0 && !out.empty()) || errFd < 0 ||
          (options.stdinClosed ? ::close(0) : ::dup2(inFd, 0)) < 0 ||
          (out.empty() ? ::close(1) : ::dup2(outFd, 1)) < 0 || ::dup2(errFd, 2) < 0 ||
          ::chdir(dir_.path().c_str()) != 0 || !SetUpRun(options)) {
        ::_exit(126);
      }
      ::execvpe(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    if (options.inputThroughPipe) {
      ::close(feed[0]);
    }
    return Started{pid, feed[1]};
  }

  // Makes sure that runs as the user nobody reach fileop: the built one where nobody can run
  // it, else a copy in a directory that nobody may enter, with copies of the libraries that it
  // loads from where nobody cannot read them (the build's libfile_operate, when the checkout
  // lies in a directory that others cannot enter, as root's home), found through
  // LD_LIBRARY_PATH. False, with *why, where nobody cannot run fileop even so.
  bool ReachFileopAsNobody(std::string* why) {
    RunOptions asNobody;
    asNobody.unprivileged = true;
    if (::geteuid() != 0 || RunWith({"--version"}, asNobody).status == 0) {
      return true;
    }
    if (!InUnprivilegedChild([&] { return ::access(dir_.path().c_str(), X_OK) == 0; })) {
      *why = "the user nobody cannot enter the scratch directory " + dir_.path() + " (TMPDIR)";
      return false;
    }
    // The loader names each library that it would load: "\tname => /path (0x...)".
    RunOptions trace;
    trace.env = {"LD_TRACE_LOADED_OBJECTS=1"};
    const Result loaded = RunWith({}, trace);
    ::chmod(copies_.path().c_str(), 0755);
    bool copied = CopyFile(FILEOP_PATH, copies_ / "fileop");
    for (const std::string& line : Split(loaded.out, '\n')) {
      const size_t arrow = line.find(" => /");
      if (arrow == std::string::npos) {
        continue;
      }
      const std::string library = line.substr(arrow + 4, line.find(" (", arrow) - arrow - 4);
      if (!InUnprivilegedChild([&] { return ::access(library.c_str(), R_OK) == 0; })) {
        copied = copied && CopyFile(library, copies_ / library.substr(library.rfind('/') + 1));
      }
    }
    unprivilegedProgram_ = copies_ / "fileop";
    unprivilegedEnv_ = {"LD_LIBRARY_PATH=" + copies_.path()};
    const Result copy = RunWith({"--version"}, asNobody);
    if (!copied || copy.status != 0) {
      *why = "the user nobody cannot run fileop, nor a copy of it in " + copies_.path() +
             " (status " + std::to_string(copy.status) + "): " + copy.err;
      return false;
    }
    return true;
  }

  // Closes the tool's input, waits for it to end and collects what it printed.
  Result Finish(const Started& started) {
    if (started.feed >= 0) {
      ::close(started.feed);
    }
    Result result;
    int status = 0;
    if (started.pid > 0 && ::waitpid(started.pid, &status, 0) == started.pid) {
      result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    result.out = ReadFile(io_ / "out");
    result.err = ReadFile(io_ / "err");
    return result;
  }

  Result RunWith(const std::vector<std::string>& args, const RunOptions& options) {
    const Started started = Start(args, options);
    // A tool that stops reading early must fail the case, not end the test with SIGPIPE.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    for (size_t done = 0; started.feed >= 0 && done < options.input.size();) {
      const ssize_t n =
          ::write(started.feed, options.input.data() + done, options.input.size() - done);
      if (n <= 0) {
        break;
      }
      done += static_cast<size_t>(n);
    }
    std::signal(SIGPIPE, previous);
    return Finish(started);
  }

  // Runs fileop with `args`, `input` on its standard input (a file, or a pipe that the test
  // fills), in the scratch directory.
  Result Run(const std::vector<std::string>& args, const std::string& input = "",
             bool withoutRings = false, bool inputThroughPipe = false) {
    RunOptions options;
    options.input = input;
    options.withoutRings = withoutRings;
    options.inputThroughPipe = inputThroughPipe;
    return RunWith(args, options);
  }

  ScratchDir dir_;     // The tool's working directory: the files under test.
  ScratchDir io_;      // The tool's standard streams.
  ScratchDir copies_;  // What the user nobody runs, where the build is out of its reach.
  std::string unprivilegedProgram_;           // Empty: the built fileop.
  std::vector<std::string> unprivilegedEnv_;  // Added to the environment of a run as nobody.
};

struct Case {
  const char* name;
  std::vector<std::string> args;
  std::string input;
  int status;
  std::string out;  // Exact standard output, unless outContains is set.
  std::string outContains;
  std::string errContains;  // Empty: standard error stays empty.
};

// Standard error without the one line that a kernel without io_uring adds to every run.
std::string WithoutRingSetUpLine(const std::string& err) {
  const std::string marker = "Init() init ring failed! ret:";
  const size_t at = err.find(marker);
  if (at == std::string::npos) {
    return err;
  }
  const size_t begin = err.rfind('\n', at);
  const size_t end = err.find('\n', at);
  return err.substr(0, begin == std::string::npos ? 0 : begin + 1) +
         (end == std::string::npos ? "" : err.substr(end + 1));
}

void Expect(const Case& c, const Result& r) {
  EXPECT_EQ(r.status, c.status);
  if (!c.outContains.empty()) {
    EXPECT_THAT(r.out, HasSubstr(c.outContains));
  } else {
    EXPECT_EQ(r.out, c.out);
  }
  if (c.errContains.empty()) {
    EXPECT_THAT(RingsAvailable() ? r.err : WithoutRingSetUpLine(r.err), IsEmpty());
  } else {
    EXPECT_THAT(r.err, HasSubstr(c.errContains));
  }
}

TEST_F(Fileop, QueriesAnswerOnStandardOutputAndInTheStatus) {
  MakeFile(dir_ / "five", "12345");
  MakeFile(dir_ / "empty", "");
  ASSERT_EQ(::mkdir((dir_ / "dir").c_str(), 0700), 0);
  const std::vector<Case> cases = {
      {"file exists", {"exists", "five"}, "", 0, "yes\n", "", ""},
      {"directory exists", {"exists", "dir"}, "", 0, "yes\n", "", ""},
      {"missing does not exist", {"exists", "missing"}, "", 1, "no\n", "", ""},
      {"directory is a directory", {"isdir", "dir"}, "", 0, "yes\n", "", ""},
      {"file is no directory", {"isdir", "five"}, "", 1, "no\n", "", ""},
      {"size of a file", {"size", "five"}, "", 0, "5\n", "", ""},
      {"size of an empty file", {"size", "empty"}, "", 0, "0\n", "", ""},
      {"size of a missing path",
       {"size", "missing"},
       "",
       1,
       "",
       "",
       "fileop size: cannot stat 'missing': No such file or directory\n"},
      {"size of a directory",
       {"size", "dir"},
       "",
       1,
       "",
       "",
       "fileop size: 'dir': Is a directory\n"},
      {"size of a descriptor", {"size", "--fd", "five"}, "", 0, "5\n", "", ""},
      {"size of standard input", {"size", "--fd", "-"}, "1234567", 0, "7\n", "", ""},
      {"size of a descriptor that cannot be opened",
       {"size", "--fd", "missing"},
       "",
       1,
       "",
       "",
       "fileop size: cannot open 'missing': No such file or directory\n"},
      {"paths",
       {"paths"},
       "",
       0,
       "",
       "PP_REQUEST_PATH     /data/vendor/camera/ppdatas/request/",
       ""},
      {"map", {"paths"}, "", 0, "", "  2  request /data/vendor/camera/ippdatas/request/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Expect(c, Run(c.args, c.input));
  }
}

// The lines of `err` that fileop itself wrote (not the service's, which start with a level).
std::vector<std::string> ToolLines(const std::string& err) {
  std::vector<std::string> lines;
  for (const std::string& line : Split(err, '\n')) {
    if (line.rfind("fileop", 0) == 0) {
      lines.push_back(line);
    }
  }
  return lines;
}

TEST_F(Fileop, ActionsChangeTheFilesAndLogThroughTheDefaultSink) {
  MakeFile(dir_ / "old", "old");
  ASSERT_EQ(::mkdir((dir_ / "full").c_str(), 0700), 0);
  MakeFile(dir_ / "full/inner", "x");
  ASSERT_EQ(::symlink("nowhere", (dir_ / "dangling").c_str()), 0);
  ASSERT_EQ(::mkdir((dir_ / "empty").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  MakeFile(dir_ / "target", "kept");
  ASSERT_EQ(::symlink("target", (dir_ / "link").c_str()), 0);
  const struct {
    Case c;
    std::string file;     // Checked afterwards, when not empty...
    std::string content;  // ...to hold this ("<missing>" when it must be gone).
  } cases[] = {
      {{"write from standard input", {"write", "a"}, "frame bytes", 0, "", "", ""},
       "a",
       "frame bytes"},
      {{"write from a file truncates", {"write", "a", "old"}, "", 0, "", "", ""}, "a", "old"},
      {{"append creates", {"append", "b"}, "one,", 0, "", "", ""}, "b", "one,"},
      {{"append appends", {"append", "b", "-"}, "two", 0, "", "", ""}, "b", "one,two"},
      {{"write of nothing fails",
        {"write", "c"},
        "",
        1,
        "",
        "",
        "WriteFile() size is 0\nfileop write: cannot write 'c': the input is empty (the service "
        "refuses size 0)\n"},
       "c",
       "<missing>"},
      {{"append of nothing fails",
        {"append", "b"},
        "",
        1,
        "",
        "",
        "WriteFileAppend() size is 0\nfileop append: cannot append to 'b': the input is empty"},
       "b",
       "one,two"},
      {{"write into a missing directory",
        {"write", "nodir/f"},
        "x",
        1,
        "",
        "",
        "WriteFileStdio() fopen failed, file = nodir/f\nfileop write: cannot write 'nodir/f': No "
        "such file or directory\n"},
       "",
       ""},
      {{"write over a directory",
        {"write", "full"},
        "x",
        1,
        "",
        "",
        "fileop write: cannot write 'full': Is a directory\n"},
       "full/inner",
       "x"},
      {{"append to a directory",
        {"append", "full"},
        "x",
        1,
        "",
        "",
        "fileop append: cannot append to 'full': Is a directory\n"},
       "full/inner",
       "x"},
      {{"write to a device that is full",
        {"write", "/dev/full"},
        "x",
        1,
        "",
        "",
        "\nfileop write: cannot write '/dev/full': No space left on device\n"},
       "",
       ""},
      {{"append to a device that is full",
        {"append", "/dev/full"},
        "x",
        1,
        "",
        "",
        "\nfileop append: cannot append to '/dev/full': No space left on device\n"},
       "",
       ""},
      {{"write from a missing file",
        {"write", "d", "nofile"},
        "",
        1,
        "",
        "",
        "fileop write: cannot open 'nofile': No such file or directory\n"},
       "d",
       "<missing>"},
      {{"rm removes", {"rm", "a"}, "", 0, "removed 'a'\n", "", ""}, "a", "<missing>"},
      {{"rm of a missing file is fine",
        {"rm", "a"},
        "",
        0,
        "nothing removed: 'a' does not exist\n",
        "",
        ""},
       "",
       ""},
      // The ring path refuses what is no regular file (the service logs "file size is error"),
      // then remove(3) removes it: the command succeeds, and shows none of the service's lines.
      {{"rm of an empty directory", {"rm", "empty"}, "", 0, "removed directory 'empty'\n", "", ""},
       "empty",
       "<missing>"},
      {{"rm of a FIFO", {"rm", "fifo"}, "", 0, "removed FIFO 'fifo'\n", "", ""},
       "fifo",
       "<missing>"},
      {{"rm of a symbolic link removes the link",
        {"rm", "link"},
        "",
        0,
        "removed symbolic link 'link'\n",
        "",
        ""},
       "target",
       "kept"},
      {{"rm of a dangling symbolic link, which the service leaves",
        {"rm", "dangling"},
        "",
        1,
        "",
        "",
        "file[dangling] not existed.\nfileop rm: cannot remove 'dangling': a symbolic link that "
        "stat cannot follow (No such file or directory), which the service counts as not "
        "existing and leaves\n"},
       "",
       ""},
      {{"rm of a directory that holds a file",
        {"rm", "full"},
        "",
        1,
        "",
        "",
        "RemoveFile() remove failed, errno = " + std::to_string(ENOTEMPTY) +
            " (Directory not empty), file = full\nfileop rm: cannot remove 'full': Directory not "
            "empty\n"},
       "full/inner",
       "x"},
      {{"mkdir of a directory chain", {"mkdir", dir_ / "x/y/z/"}, "", 0, "", "", ""}, "", ""},
      {{"mkdir of a relative chain from a missing directory",
        {"mkdir", "r/s/"},
        "",
        1,
        "",
        "",
        "Invalid path: r\nfileop mkdir: cannot create directory 'r/s/': 'r' does not exist"},
       "",
       ""},
      {{"mkdir without a slash",
        {"mkdir", "plain"},
        "",
        1,
        "",
        "",
        "Invalid path: plain\nfileop mkdir: cannot create directory 'plain': no '/' in it"},
       "",
       ""},
      {{"mkdir through a file",
        {"mkdir", dir_ / "old/sub/"},
        "",
        1,
        "",
        "",
        "Could not create directory " + (dir_ / "old") +
            "\nfileop mkdir: cannot create directory '" + (dir_ / "old") + "': Not a directory\n"},
       "",
       ""},
      {{"mkdir of a relative chain through a file",
        {"mkdir", "old/sub/"},
        "",
        1,
        "",
        "",
        "Invalid path: old\nfileop mkdir: cannot create directory 'old': Not a directory\n"},
       "",
       ""},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.c.name);
    const Result r = Run(t.c.args, t.c.input);
    EXPECT_EQ(r.status, t.c.status);
    EXPECT_EQ(r.out, t.c.out);
    if (!t.c.errContains.empty()) {
      EXPECT_THAT(r.err, HasSubstr(t.c.errContains));
    }
    // Each failure is one line of fileop's own, after the service's; a success shows nothing
    // on standard error.
    if (t.c.status == 0) {
      EXPECT_THAT(r.err, IsEmpty());
    } else {
      EXPECT_EQ(ToolLines(r.err).size(), 1U) << r.err;
      EXPECT_THAT(Split(r.err, '\n').back(), StartsWith("fileop ")) << r.err;
    }
    if (!t.file.empty()) {
      EXPECT_EQ(ReadFile(dir_ / t.file), t.content);
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "x/y/z").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0077, 0U);
  EXPECT_NE(::access((dir_ / "plain").c_str(), F_OK), 0);
  EXPECT_EQ(::lstat((dir_ / "dangling").c_str(), &st), 0) << "the link is gone";
}

TEST_F(Fileop, ACallThatSucceedsShowsNoLineOfTheServiceAndAFailureShowsThemAll) {
  // Without rings the service logs its set-up and each write's fall-back to standard I/O as
  // ERROR lines; where io_uring works, the child is denied it.
  ASSERT_EQ(::mkdir((dir_ / "empty").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir_ / "full").c_str(), 0700), 0);
  MakeFile(dir_ / "full/inner", "x");
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::vector<std::string> serviceLines;  // What standard error holds before fileop's line.
  } cases[] = {
      {"write served by standard I/O", {"write", "f"}, 0, "", {}},
      {"append", {"append", "f"}, 0, "", {}},
      {"rm of an empty directory", {"rm", "empty"}, 0, "removed directory 'empty'\n", {}},
      {"rm of a missing file",
       {"rm", "missing"},
       0,
       "nothing removed: 'missing' does not exist\n",
       {}},
      {"mkdir", {"mkdir", "./d/"}, 0, "", {}},
      {"exists, no", {"exists", "missing"}, 1, "no\n", {}},
      {"a write that fails",
       {"write", "nodir/f"},
       1,
       "",
       {"Init() init ring failed! ret:", "WriteFileUring() uring init failed",
        "WriteFileStdio() fopen failed, file = nodir/f"}},
      {"an rm that fails",
       {"rm", "full"},
       1,
       "",
       {"Init() init ring failed! ret:", "RemoveFile() begin remove file[full]",
        "RemoveFileUring() uring init failed", "RemoveFile() remove failed, errno = "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Where the kernel gives no rings (an emulator, which may take no seccomp filter either),
    // they are down already.
    const Result r = Run(c.args, "bytes", RingsAvailable());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    if (c.serviceLines.empty()) {
      EXPECT_THAT(r.err, IsEmpty());
      continue;
    }
    const std::vector<std::string> lines = Split(r.err, '\n');
    ASSERT_EQ(lines.size(), c.serviceLines.size() + 1) << r.err;
    for (size_t i = 0; i < c.serviceLines.size(); ++i) {
      EXPECT_THAT(lines[i], HasSubstr(c.serviceLines[i]));
    }
    EXPECT_THAT(lines.back(), StartsWith("fileop " + c.args[0] + ": cannot "));
  }
}

// What `ls -d --quoting-style=STYLE NAME` prints in `dir`, in the C locale, without its newline.
std::string ListedAs(const std::string& dir, const std::string& name, const char* style) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    return "<no pipe>";
  }
  const std::string option = std::string("--quoting-style=") + style;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::dup2(out[1], 1) < 0 || ::chdir(dir.c_str()) != 0 || ::setenv("LC_ALL", "C", 1) != 0) {
      ::_exit(126);
    }
    ::execlp("ls", "ls", "-d", option.c_str(), "--", name.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string listed;
  char chunk[256];
  for (ssize_t n; (n = ::read(out[0], chunk, sizeof(chunk))) > 0;) {
    listed.append(chunk, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && !listed.empty()
             ? listed.substr(0, listed.size() - 1)
             : "<ls failed>";
}

TEST_F(Fileop, NamesAreShownQuotedAsLsQuotesThem) {
  MakeFile(dir_ / "probe", "");
  if (ListedAs(dir_.path(), "probe", "shell-escape-always") != "'probe'") {
    GTEST_SKIP() << "no ls with --quoting-style=shell-escape-always (GNU coreutils 8.25) here";
  }
  const struct {
    const char* name;
    std::string file;
  } cases[] = {
      {"plain", "plain.raw"},
      {"newline", "new\nline"},
      {"escape sequence", "esc\033[31mred"},
      {"tab", "tab\there"},
      {"a quote", "it's"},
      {"a quote and a space", "it's mine"},
      {"a quote, then a newline", "it's\n"},
      {"a newline, then a quote", "\nit's"},
      {"a quote and a backslash", "\\'"},
      {"a space", "a b"},
      {"shell characters", "$x*;"},
      {"DEL", "\177"},
      {"a byte above 0x7e", "caf\303\251"},
      {"'#' first", "#1"},
      {"'#' inside", "a#1"},
      {"'@'", "@x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeFile(dir_ / c.file, "x");
    // coreutils' messages quote every name (rm -v: "removed 'x'"); ls shows a name bare where
    // a shell reads it so.
    const std::string quoted = ListedAs(dir_.path(), c.file, "shell-escape-always");
    const std::string shown = ListedAs(dir_.path(), c.file, "shell-escape");
    const Result removed = Run({"rm", c.file});
    EXPECT_EQ(removed.status, 0);
    EXPECT_EQ(removed.out, "removed " + quoted + "\n");
    const Result failed = Run({"size", c.file});
    EXPECT_EQ(WithoutRingSetUpLine(failed.err),
              "fileop size: cannot stat " + quoted + ": No such file or directory\n");
    const Result unknown = Run({"paths", c.file});
    EXPECT_EQ(unknown.err,
              "fileop paths: unexpected argument: " + shown + " (see 'fileop paths --help')\n");
  }
  // The service's own lines of a failing command show a control character as a C escape.
  ASSERT_EQ(::mkdir((dir_ / "new\nline").c_str(), 0700), 0);
  MakeFile(dir_ / "new\nline/inner", "x");
  const Result r = Run({"rm", "new\nline"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, AllOf(HasSubstr("RemoveFile() remove failed, errno = "),
                           HasSubstr("file = new\\nline\n"),
                           EndsWith("fileop rm: cannot remove 'new'$'\\n''line': Directory not "
                                    "empty\n")));
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), RingsAvailable() ? 4 : 5) << r.err;
}

TEST_F(Fileop, FailuresThatPermissionsCauseSaySo) {
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir_ / "ro").c_str(), 0755), 0);
  MakeFile(dir_ / "ro/kept", "kept");
  ASSERT_EQ(::chmod((dir_ / "ro").c_str(), 0555), 0);
  ASSERT_EQ(::mkdir((dir_ / "locked").c_str(), 0700), 0);
  MakeFile(dir_ / "locked/f", "theirs");
  if (::geteuid() != 0 && ::access((dir_ / "ro").c_str(), W_OK) == 0) {
    GTEST_SKIP() << "this user writes into a read-only directory: nothing to show";
  }
  std::string why;
  if (!ReachFileopAsNobody(&why)) {
    GTEST_SKIP() << why;
  }
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"write", "ro/new"}, "fileop write: cannot write 'ro/new': Permission denied\n"},
      {{"write", "ro/kept"}, "fileop write: cannot write 'ro/kept': Permission denied\n"},
      {{"append", "ro/kept"}, "fileop append: cannot append to 'ro/kept': Permission denied\n"},
      {{"rm", "ro/kept"}, "fileop rm: cannot remove 'ro/kept': Permission denied\n"},
      // The service counts a path that stat cannot reach as not existing, and succeeds.
      {{"rm", "locked/f"},
       "fileop rm: cannot remove 'locked/f': Permission denied, and the service counts a path "
       "that stat cannot reach as not existing\n"},
      {{"mkdir", dir_ / "ro/d/"},
       "fileop mkdir: cannot create directory '" + (dir_ / "ro/d") + "': Permission denied\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    RunOptions options;
    options.input = "bytes";
    options.unprivileged = true;
    const Result r = RunWith(c.args, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(ToolLines(r.err), ElementsAre(c.line.substr(0, c.line.size() - 1))) << r.err;
  }
  EXPECT_EQ(ReadFile(dir_ / "ro/kept"), "kept");
  EXPECT_EQ(ReadFile(dir_ / "locked/f"), "theirs");
}

TEST_F(Fileop, InputLargerThanTheLimitIsRefusedBeforePathIsTouched) {
  // A regular file is measured before anything is read: its size is in the refusal, even for
  // a sparse file far larger than any memory.
  MakeFile(dir_ / "64k", std::string(64 << 10, 'x'));
  MakeFile(dir_ / "64k+1", std::string((64 << 10) + 1, 'x'));
  {
    const int fd = ::open((dir_ / "sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const bool made = ::ftruncate(fd, off_t{15} << 40) == 0;  // 15 TiB
    ::close(fd);
    ASSERT_TRUE(made) << "this file system holds no 15 TiB sparse file";
  }
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string errContains;
  } cases[] = {
      {"a file at the limit", {"write", "--max-size", "64K", "out", "64k"}, 0, ""},
      {"a file above the limit",
       {"write", "--max-size", "64K", "out", "64k+1"},
       1,
       "fileop write: cannot write 'out': '64k+1' holds 65537 bytes, more than the limit of 65536 "
       "bytes (--max-size)\n"},
      {"an append above the limit",
       {"append", "--max-size", "64K", "out", "64k+1"},
       1,
       "fileop append: cannot append to 'out': '64k+1' holds 65537 bytes"},
      {"a sparse file of 15 TiB, default limit",
       {"write", "out", "sparse"},
       1,
       "fileop write: cannot write 'out': 'sparse' holds 16492674416640 bytes, more than the "
       "limit of "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((dir_ / "out").c_str());
    const Result r = Run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.out, IsEmpty());
    if (c.status == 0) {
      EXPECT_TRUE(ReadFile(dir_ / "out") == std::string(64 << 10, 'x'));
    } else {
      EXPECT_EQ(r.err.rfind(c.errContains, 0), 0U) << r.err;  // The only line: nothing logged.
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_NE(::access((dir_ / "out").c_str(), F_OK), 0) << "PATH was written";
    }
  }
}

// A small tmpfs mounted for the scope's lifetime, where the test may mount one.
class SmallTmpfs {
 public:
  SmallTmpfs(const std::string& at, const char* size, unsigned long flags = 0) : at_(at) {
    mounted_ =
        ::mkdir(at.c_str(), 0700) == 0 &&
        ::mount("tmpfs", at.c_str(), "tmpfs", flags, (std::string("size=") + size).c_str()) == 0;
  }
  ~SmallTmpfs() {
    if (mounted_) {
      ::umount2(at_.c_str(), MNT_DETACH);
    }
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string at_;
  bool mounted_ = false;
};

off_t SizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Whether a limit on the address space (RLIMIT_AS) leaves fileop room to start: not under a
// sanitizer, which reserves more address space than any such limit (nor under an emulator,
// which is known only when the test runs).
constexpr bool kAddressSpaceCanBeLimited =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    false;
#else
    true;
#endif

TEST_F(Fileop, WriteStoppedByALimitOrAFullFileSystemSaysWhyAndWhatTheFileHolds) {
  // Under a file size limit (ulimit -f) the tool is not killed by SIGXFSZ: the write fails with
  // EFBIG and says so, in its buffer or at the destination.
  MakeFile(dir_ / "300k", std::string(300000, 'x'));
  MakeFile(dir_ / "90k", std::string(90000, 'x'));
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string line;
  } limited[] = {
      {"write of a file above the limit",
       {"write", "out", "300k"},
       "",
       "fileop write: cannot write 'out': cannot hold the input in a memfd: write: File too "
       "large"},
      {"append of a stream above the limit",
       {"append", "out"},
       std::string(300000, 'y'),
       "fileop append: cannot append to 'out': cannot hold the input in a memfd: write: File too "
       "large"},
      {"append that takes a file past the limit",
       {"append", "90k"},
       std::string(30000, 'y'),
       "fileop append: cannot append to '90k': File too large; the file now holds 100000 bytes"},
  };
  for (const auto& c : limited) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.input = c.input;
    options.inputThroughPipe = !c.input.empty();
    options.fileSizeLimit = 100000;
    const Result r = RunWith(c.args, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(ToolLines(r.err), ElementsAre(c.line)) << r.err;
  }
  EXPECT_EQ(ReadFile(dir_ / "out"), "<missing>");
  EXPECT_EQ(SizeOf(dir_ / "90k"), 100000);
  // Under a limit of the address space (ulimit -v) the memfd takes the input, but no mapping
  // of it fits: the buffer's step says so, not the reading of the input.
  if (kAddressSpaceCanBeLimited && std::string(FILEOP_EMULATOR).empty()) {
    const int fd = ::open((dir_ / "100m").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{100} << 20), 0);
    ::close(fd);
    RunOptions options;
    options.addressSpaceLimit = rlim_t{64} << 20;
    const Result r = RunWith({"write", "out", "100m"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(ToolLines(r.err), ElementsAre("fileop write: cannot write 'out': cannot hold the "
                                              "input in a memfd: mmap: Cannot allocate memory"))
        << r.err;
  }

  // A file system that fills up: 1 MiB of tmpfs, 2 MiB to write.
  const SmallTmpfs small(dir_ / "small", "1m");
  if (!small.mounted()) {
    GTEST_SKIP() << "no tmpfs can be mounted here (it needs root): the file size limit alone";
  }
  for (const char* sub : {"write", "append"}) {
    SCOPED_TRACE(sub);
    ::unlink((dir_ / "small/f").c_str());
    const Result r = Run({sub, "small/f"}, std::string(2 << 20, 'z'));
    EXPECT_EQ(r.status, 1);
    const off_t held = SizeOf(dir_ / "small/f");
    EXPECT_GT(held, 0);
    EXPECT_LT(held, 2 << 20);
    EXPECT_THAT(ToolLines(r.err),
                ElementsAre("fileop " + std::string(sub) + ": cannot " +
                            (std::string(sub) == "write" ? "write" : "append to") +
                            " 'small/f': No space left on device; the file now holds " +
                            std::to_string(held) + " bytes"))
        << r.err;
  }
}

// MemAvailable of /proc/meminfo, in KiB; 0 where the kernel shows none.
uint64_t MemAvailableKiB() {
  const std::string meminfo = ReadFile("/proc/meminfo");
  const size_t at = meminfo.find("\nMemAvailable:");
  return at == std::string::npos ? 0 : std::stoull(meminfo.substr(at + 14));
}

TEST_F(Fileop, DefaultInputBoundIsTheSmallerOf256MAndAQuarterOfTheAvailableMemory) {
  // A sparse file far larger than any bound: the refusal names the bound that the tool used.
  {
    const int fd = ::open((dir_ / "sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const bool made = ::ftruncate(fd, off_t{15} << 40) == 0;  // 15 TiB
    ::close(fd);
    ASSERT_TRUE(made) << "this file system holds no 15 TiB sparse file";
  }
  const auto boundOf = [&](const RunOptions& options) -> int64_t {
    const Result r = RunWith({"write", "out", "sparse"}, options);
    const std::string limit = " bytes, more than the limit of ";
    const size_t at = r.err.find(limit);
    if (r.status != 1 || at == std::string::npos) {
      ADD_FAILURE() << "status " << r.status << ": " << r.err;
      return -1;
    }
    return std::stoll(r.err.substr(at + limit.size()));
  };
  constexpr uint64_t kCap = uint64_t{256} << 20;
  // Against this machine's MemAvailable (KiB), read before and after the run.
  const uint64_t before = MemAvailableKiB();
  const int64_t bound = boundOf(RunOptions{});
  const uint64_t after = MemAvailableKiB();
  if (before == 0) {
    GTEST_SKIP() << "this kernel shows no MemAvailable";
  }
  EXPECT_GE(bound, static_cast<int64_t>(std::min(kCap, std::min(before, after) * 1024 / 4)));
  EXPECT_LE(bound, static_cast<int64_t>(std::min(kCap, std::max(before, after) * 1024 / 4)));
  // Against a /proc/meminfo of the test's, in a mount namespace of the run's own.
  const struct {
    uint64_t availableKiB;
    int64_t bound;
  } cases[] = {
      {400000, 102400000},   // A quarter of 400 MB available.
      {1048576, 268435456},  // A quarter of 1 GiB: the cap, both ways.
      {4000000, 268435456},  // Above: the cap.
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("MemAvailable: " + std::to_string(c.availableKiB) + " kB");
    MakeFile(io_ / "meminfo",
             "MemTotal:        8000000 kB\nMemFree:          100000 kB\n"
             "MemAvailable:    " +
                 std::to_string(c.availableKiB) + " kB\nBuffers:           10000 kB\n");
    RunOptions options;
    options.meminfo = io_ / "meminfo";
    if (::geteuid() != 0 || RunWith({"--version"}, options).status == kNoPrivateMounts) {
      GTEST_SKIP() << "no private mount namespace here (it needs root): checked against this "
                      "machine's MemAvailable alone";
    }
    EXPECT_EQ(boundOf(options), c.bound);
  }
}

// What feeding a stream to fileop in steps showed.
struct Fed {
  uint64_t bytes = 0;       // Written into its standard input.
  uint64_t peakMemory = 0;  // The most shared memory that its input buffer held meanwhile.
  bool hung = false;        // It neither took a step's bytes nor ended.
};

// Feeds zeros to a started fileop in steps of `step` bytes, up to `most` bytes or until it
// ends; after each step waits until the tool has taken the step's bytes into its buffer (or
// has ended), and notes the shared memory that its buffer holds then.
Fed FeedInSteps(const Started& started, size_t step, uint64_t most) {
  const std::string zeros(step, '\0');
  Fed fed;
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  bool ended = false;
  while (!ended && fed.bytes < most) {
    for (size_t done = 0; !ended && done < step;) {
      const ssize_t n = ::write(started.feed, zeros.data() + done, step - done);
      if (n <= 0) {
        ended = true;  // EPIPE: the tool closed its input.
        break;
      }
      done += static_cast<size_t>(n);
      fed.bytes += static_cast<uint64_t>(n);
    }
    for (int wait = 0; !ended; ++wait) {
      int pending = 0;
      const uint64_t held = BufferMemory(started.pid);
      fed.peakMemory = std::max(fed.peakMemory, held);
      if (::ioctl(started.feed, FIONREAD, &pending) == 0 && pending == 0 && held >= fed.bytes) {
        break;
      }
      ended = Ended(started.pid);
      if (wait == 200000) {  // Some 20 s: a guard against a hang, not a measured time.
        fed.hung = true;
        ended = true;
      }
      ::usleep(100);
    }
  }
  std::signal(SIGPIPE, previous);
  return fed;
}

TEST_F(Fileop, StreamPastTheLimitIsRefusedAndItsBufferNeverHoldsMore) {
  // The default limit is at most 256 MiB (less on a machine with less memory available); the
  // tool names the limit that it used.
  constexpr uint64_t kDefaultCap = uint64_t{256} << 20;
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const struct {
    const char* name;
    std::vector<std::string> args;
    size_t step;
    uint64_t most;  // Fed at most: a tool that has not refused by then has no bound.
  } cases[] = {
      {"--max-size 64K", {"write", "--max-size", "64K", "out"}, 4096, 1 << 20},
      {"append, --max-size 64K", {"append", "--max-size", "64K", "out"}, 4096, 1 << 20},
      {"the default limit", {"write", "out"}, 1 << 20, kDefaultCap + (16 << 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.inputThroughPipe = true;
    const Started started = Start(c.args, options);
    ASSERT_GT(started.pid, 0);
    const Fed fed = FeedInSteps(started, c.step, c.most);
    const Result r = Finish(started);
    EXPECT_FALSE(fed.hung);
    EXPECT_EQ(r.status, 1);
    const bool given = c.args[1] == "--max-size";
    const std::string refusal = " gives more than the limit of ";
    const size_t at = r.err.find(refusal);
    EXPECT_NE(at, std::string::npos) << r.err;
    const uint64_t limit = at != std::string::npos ? std::stoull(r.err.substr(at + refusal.size()))
                           : given                 ? uint64_t{64} << 10
                                                   : kDefaultCap;
    EXPECT_EQ(limit, given ? uint64_t{64} << 10 : std::min(limit, kDefaultCap));
    EXPECT_GT(fed.bytes, limit);  // The stream did pass the limit...
    EXPECT_GT(fed.peakMemory, 0U);
    EXPECT_LE(fed.peakMemory, (limit + page - 1) / page * page);  // ...its buffer never did.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(::access((dir_ / "out").c_str(), F_OK), 0) << "PATH was written";
  }
}

TEST_F(Fileop, StandardStreamsThatFailOrAreClosedFailTheRunWithTheReason) {
  MakeFile(dir_ / "five", "12345");
  const std::vector<std::vector<std::string>> commands = {
      {"paths"},        {"exists", "five"},
      {"size", "five"}, {"size", "--fd", "five"},
      {"--help"},       {"write", "--help"},
      {"--version"},    {"demo", "--frames", "2", "--frame-size", "1K"},
  };
  const struct {
    const char* to;
    std::string reason;
  } outputs[] = {{"/dev/full", "No space left on device"}, {"", "Bad file descriptor"}};
  for (const auto& output : outputs) {
    for (const auto& args : commands) {
      SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : "") + " > " +
                   (*output.to != '\0' ? output.to : "(closed)"));
      RunOptions options;
      options.stdoutTo = output.to;
      const Result r = RunWith(args, options);
      EXPECT_EQ(r.status, 1);
      // The demo with standard output closed still writes and checks every frame: nothing it
      // opens takes descriptor 1, where its table would land.
      EXPECT_THAT(r.err, AllOf(HasSubstr("fileop: write error: " + output.reason + "\n"),
                               Not(HasSubstr("fileop demo:"))));
    }
  }
  // With nothing to print, a closed standard output is no error (as in coreutils).
  RunOptions closed;
  closed.stdoutTo = "";
  closed.input = "frame bytes";
  EXPECT_EQ(RunWith({"write", "a"}, closed).status, 0);
  EXPECT_EQ(ReadFile(dir_ / "a"), "frame bytes");
  // A closed standard input reads as one: neither the input buffer that fileop makes nor the
  // placeholder on descriptor 0 is taken for it.
  const struct {
    std::vector<std::string> args;
    std::string line;
  } closedInput[] = {
      {{"write", "b"}, "fileop write: cannot read standard input: Bad file descriptor"},
      {{"size", "--fd", "-"},
       "fileop size: cannot stat the descriptor of standard input: Bad file descriptor"},
  };
  for (const auto& c : closedInput) {
    SCOPED_TRACE(c.args[0] + " with standard input closed");
    RunOptions noInput;
    noInput.stdinClosed = true;
    const Result r = RunWith(c.args, noInput);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, IsEmpty());
    EXPECT_THAT(ToolLines(r.err), ElementsAre(c.line));
  }
  EXPECT_EQ(ReadFile(dir_ / "b"), "<missing>");
}

TEST_F(Fileop, BadUsageIsOneLineAndStatusTwoAndTouchesNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"--bogus"},
      {"write"},
      {"write", "--max-size", "0", "a"},
      {"write", "--max-size", "1X", "a"},
      {"write", "--max-size", "", "a"},
      {"write", "--max-size", "17179869184G", "a"},  // 2^64 bytes: one more than SIZE_MAX
      {"write", "--max-size", "17179869185G", "a"},  // wraps to 1G in 64 bits
      {"append", "a", "--max-size"},
      {"write", "a", "b", "c"},
      {"rm", "--force", "a"},
      {"exists"},
      {"size"},
      {"size", "a", "--fd", "b"},
      {"mkdir"},
      {"paths", "extra"},
      {"demo", "--frames", "0"},
      {"demo", "--frames", "many"},
      {"demo", "--frame-size", "0"},
      {"demo", "--frame-size", "2G"},
      {"demo", "--frame-size", "8X"},
      {"demo", "--type", "video"},
      {"demo", "--root"},
      {"demo", "--frames="},
      {"demo", "--frames", "1", "--frames", "2"},
      {"demo", "--keep=abc"},
      {"size", "--fd", "a", "--fd", "b"},
      {"write", "--max-size", "1", "--max-size", "2", "a"},
  };
  for (const auto& args : cases) {
    std::string name = "fileop";
    for (const std::string& a : args) {
      name += " " + a;
    }
    SCOPED_TRACE(name);
    const Result r = Run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.out, IsEmpty());
    EXPECT_THAT(r.err, AllOf(StartsWith("fileop"), HasSubstr("--help')\n")));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // In fileop's words, never the parser's.
    for (const char* parsers : {"required", "Could not", "At Most", "Expected", "convert"}) {
      EXPECT_THAT(r.err, Not(HasSubstr(parsers)));
    }
  }
  EXPECT_EQ(ReadFile(dir_ / "a"), "<missing>");
  // What is wrong, in the same words at every level.
  const struct {
    std::vector<std::string> args;
    std::string line;
  } wordings[] = {
      {{}, "fileop: missing command (see 'fileop --help')\n"},
      {{"write"}, "fileop write: missing PATH (see 'fileop write --help')\n"},
      {{"size"}, "fileop size: missing PATH or --fd FILE (see 'fileop size --help')\n"},
      {{"demo", "--frames"}, "fileop demo: --frames: missing N (see 'fileop demo --help')\n"},
      {{"demo", "--frames="}, "fileop demo: --frames: missing N (see 'fileop demo --help')\n"},
      {{"append", "a", "--max-size"},
       "fileop append: --max-size: missing SIZE (see 'fileop append --help')\n"},
      {{"demo", "--frames", "1", "--frames", "2"},
       "fileop demo: --frames: given more than once (see 'fileop demo --help')\n"},
      {{"size", "--fd", "a", "--fd", "b"},
       "fileop size: --fd: given more than once (see 'fileop size --help')\n"},
      {{"demo", "--keep=abc"},
       "fileop demo: --keep: a flag takes no value (see 'fileop demo --help')\n"},
      {{"fr\nob"}, "fileop: unknown subcommand: 'fr'$'\\n''ob' (see 'fileop --help')\n"},
      {{"rm", "a", "b\tc"},
       "fileop rm: unexpected argument: 'b'$'\\t''c' (see 'fileop rm --help')\n"},
      {{"frobnicate"}, "fileop: unknown subcommand: frobnicate (see 'fileop --help')\n"},
      {{"--bogus"}, "fileop: unknown option: --bogus (see 'fileop --help')\n"},
      {{"rm", "--bogus", "a"}, "fileop rm: unknown option: --bogus (see 'fileop rm --help')\n"},
      {{"rm", "--bogus"}, "fileop rm: unknown option: --bogus (see 'fileop rm --help')\n"},
      {{"demo", "--bogus"}, "fileop demo: unknown option: --bogus (see 'fileop demo --help')\n"},
      {{"paths", "extra"},
       "fileop paths: unexpected argument: extra (see 'fileop paths --help')\n"},
      {{"demo", "--frames", "abc"},
       "fileop demo: --frames: not a number: 'abc' (see 'fileop demo --help')\n"},
      {{"write", "--max-size", "", "a"},
       "fileop write: --max-size: empty: expected a byte count such as 4096, 512K or 8M (see "
       "'fileop write --help')\n"},
      {{"write", "--max-size", "17179869185G", "a"},
       "fileop write: --max-size: size out of range: 17179869185G (see 'fileop write --help')\n"},
  };
  for (const auto& w : wordings) {
    SCOPED_TRACE(w.line);
    EXPECT_EQ(Run(w.args).err, w.line);
  }
}

TEST_F(Fileop, EverySubcommandHasItsHelp) {
  for (const char* sub :
       {"write", "append", "rm", "exists", "isdir", "size", "mkdir", "paths", "demo"}) {
    SCOPED_TRACE(sub);
    const Result r = Run({sub, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, HasSubstr(std::string("fileop ") + sub));
    EXPECT_THAT(r.err, IsEmpty());
  }
  const Result top = Run({"--help"});
  EXPECT_EQ(top.status, 0);
  EXPECT_THAT(top.out, AllOf(HasSubstr("demo"), HasSubstr("2 bad usage")));
  // Every line fits in 73 columns, so that the manual page, which sets the help 7 columns in,
  // fits in 80; each placeholder says what it stands for.
  for (const char* sub :
       {"", "write", "append", "rm", "exists", "isdir", "size", "mkdir", "paths", "demo"}) {
    SCOPED_TRACE(std::string("fileop ") + sub + " --help");
    const Result r = *sub != '\0' ? Run({sub, "--help"}) : top;
    for (const std::string& line : Split(r.out, '\n')) {
      EXPECT_LE(line.size(), 73U) << line;
    }
    EXPECT_THAT(r.out, AllOf(Not(HasSubstr("TEXT")), Not(HasSubstr("UINT"))));
  }
  // The page itself, where this machine can lay it out.
  const std::string page =
      std::string(FILEOP_PATH).substr(0, std::string(FILEOP_PATH).rfind('/')) + "/fileop.1";
  if (::access(page.c_str(), R_OK) == 0 && std::system("command -v man >/dev/null") == 0) {
    const std::string laidOut = io_ / "page";
    ASSERT_EQ(
        std::system(("MANWIDTH=80 man -l '" + page + "' >'" + laidOut + "' 2>/dev/null").c_str()),
        0);
    const std::vector<std::string> lines = Split(ReadFile(laidOut), '\n');
    EXPECT_GT(lines.size(), 100U);
    for (const std::string& line : lines) {
      // Columns, not bytes: the page has UTF-8 hyphens.
      EXPECT_LE(std::count_if(line.begin(), line.end(), [](char c) { return (c & 0xC0) != 0x80; }),
                80)
          << line;
    }
  }
  for (const char* sub : {"write", "append"}) {
    SCOPED_TRACE(sub);
    EXPECT_THAT(Run({sub, "--help"}).out,
                AllOf(HasSubstr("Empty input fails (the service refuses size 0)"),
                      HasSubstr("--max-size"), HasSubstr("default: the smaller of 256M")));
  }
  // The version of the installed header, which the build makes from the project's.
  const Result version = Run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "fileop (libfile_operate) " FILE_OPERATE_VERSION_STRING "\n");
  EXPECT_EQ(FILE_OPERATE_VERSION_STRING, std::to_string(FILE_OPERATE_VERSION_MAJOR) + "." +
                                             std::to_string(FILE_OPERATE_VERSION_MINOR) + "." +
                                             std::to_string(FILE_OPERATE_VERSION_PATCH));
}

// The demo's table, by step: the cells of each row after the step's name.
std::map<std::string, std::vector<std::string>> TableRows(const std::string& out) {
  std::map<std::string, std::vector<std::string>> rows;
  const std::string header =
      "step      calls  files          bytes    wall ms       MB/s  ring path  stdio  submitted\n";
  const size_t at = out.find(header);
  if (at == std::string::npos) {
    return rows;
  }
  for (const std::string& line : Split(out.substr(at + header.size()), '\n')) {
    std::vector<std::string> cells = Split(line, ' ');
    if (cells.size() != 9) {
      break;  // The table ends with a blank line.
    }
    const std::string step = cells[0];
    cells.erase(cells.begin());
    rows[step] = cells;
  }
  return rows;
}

constexpr size_t kSubmittedColumn = 7;

// Whether this build puts the ring library's steps on the ring.
constexpr bool kStepsOnTheRing =
#ifdef FILE_OPERATE_RING_STEPS
    true;
#else
    false;
#endif

// Whether the ring library is our own, the one library of which it is known where its steps run.
constexpr bool kOwnRingLibrary =
#ifdef FILE_OPERATE_OWN_ZELKOR
    true;
#else
    false;
#endif

// The directories of the demo's default request type down to its request directory.
const std::vector<std::string> kIppRequestChain = {"data", "vendor", "camera", "ippdatas",
                                                   "request"};

// Makes `root` and the chain of directories `names` under it, each in the one before; returns
// what TreeUnder(root) gives then.
std::vector<std::string> MakeChain(const std::string& root, const std::vector<std::string>& names) {
  std::vector<std::string> made;
  std::string dir = root;
  ::mkdir(dir.c_str(), 0700);
  for (const std::string& name : names) {
    dir += "/" + name;
    ::mkdir(dir.c_str(), 0700);
    made.push_back(dir.substr(root.size() + 1));
  }
  return made;
}

// Every entry under `root`, as paths relative to it, sorted.
std::vector<std::string> TreeUnder(const std::string& root) {
  std::vector<std::string> entries;
  std::vector<std::string> pending = {""};
  while (!pending.empty()) {
    const std::string relative = pending.back();
    pending.pop_back();
    DIR* dir = ::opendir((root + "/" + relative).c_str());
    if (dir == nullptr) {
      continue;
    }
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") {
        entries.push_back(relative.empty() ? name : relative + "/" + name);
        pending.push_back(entries.back());
      }
    }
    ::closedir(dir);
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

TEST_F(Fileop, DemoPlaysABurstUnderTheGivenRoot) {
  const Result r = Run({"demo", "--root", dir_.path(), "--frames", "5", "--frame-size", "100003",
                        "--type", "pp", "--keep"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("a burst of 5 frames of 100003 bytes, request type IVE_REQ_PP"));
  EXPECT_THAT(r.out, HasSubstr("written: 6 files, "));
  // 5 frames and the index through WriteFile, 5 records appended, 5 frames removed.
  if (RingsAvailable()) {
    EXPECT_THAT(r.out, HasSubstr("served: WriteFile ring path 6, stdio 0; WriteFileAppend stdio "
                                 "5; RemoveFile ring path 5, remove(3) 0\n"));
    EXPECT_THAT(r.err, IsEmpty());  // INFO lines are counted, not shown.
  } else {
    EXPECT_THAT(r.out, HasSubstr("served: WriteFile ring path 0, stdio 6; WriteFileAppend stdio "
                                 "5; RemoveFile ring path 0, remove(3) 5\n"));
  }
  // What the kernel counted on the rings: nothing for the steps that never reach them; for
  // writes and removals as many as the build's routes make.
  const auto rows = TableRows(r.out);
  ASSERT_EQ(rows.size(), 7U) << r.out;
  uint64_t sum = 0;
  for (const char* step : {"mkdir", "register", "write", "append", "check", "remove"}) {
    SCOPED_TRACE(step);
    const uint64_t submitted = std::stoull(rows.at(step).at(kSubmittedColumn));
    const bool ringStep = std::string(step) == "write" || std::string(step) == "remove";
    if (ringStep && kStepsOnTheRing && RingsAvailable()) {
      EXPECT_GT(submitted, 0U);
    } else if (!ringStep || kOwnRingLibrary) {  // Another ring library submits where it does.
      EXPECT_EQ(submitted, 0U);
    }
    sum += submitted;
  }
  EXPECT_EQ(rows.at("burst").at(kSubmittedColumn), std::to_string(sum));
  EXPECT_EQ(rows.at("write").at(5), RingsAvailable() ? "6" : "0");  // ring path
  EXPECT_EQ(rows.at("append").at(6), "5");                          // stdio
  EXPECT_EQ(rows.at("register").at(0), "8");  // the pool of 4 buffers, registered and unregistered
  EXPECT_EQ(rows.at("register").at(1), "4");
  EXPECT_THAT(r.out, HasSubstr("log: 5 INFO (not shown; --verbose shows them), 0 WARN"));
  EXPECT_THAT(r.err, Not(HasSubstr("fileop demo:")));
  // The frames are removed; kept, the metadata and the index stay where the directories say.
  const std::string camera = dir_.path() + "/data/vendor/camera/";
  EXPECT_EQ(ReadFile(camera + "ppdatas/request/burst_0000.raw"), "<missing>");
  const std::string meta = ReadFile(camera + "ppdatas/extra/burst.meta");
  EXPECT_EQ(std::count(meta.begin(), meta.end(), '\n'), 5);
  EXPECT_THAT(meta, HasSubstr("frame=0004 file=burst_0004.raw bytes=100003 "));
  EXPECT_THAT(ReadFile(camera + "ippdatas/output/burst.index"),
              HasSubstr("burst_0004.raw 100003\n"));
}

TEST_F(Fileop, DemoUnregisteredWritesFromBuffersItNeverRegisters) {
  const Result r = Run({"demo", "--unregistered", "--frames", "3", "--frame-size", "4K"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto rows = TableRows(r.out);
  ASSERT_EQ(rows.size(), 7U) << r.out;
  EXPECT_EQ(rows.at("register").at(0), "0");
  EXPECT_EQ(rows.at("register").at(1), "0");
  EXPECT_EQ(rows.at("write").at(1), "4");  // files: 3 frames and the index
  EXPECT_THAT(r.out, HasSubstr("demo: every file written, checked and the frames removed"));
}

TEST_F(Fileop, DemoCountsStandardIoWhenTheRingsAreDown) {
  // Where io_uring works, the child is denied it; elsewhere the rings are down already.
  const Result r = Run({"demo", "--frames", "3", "--frame-size", "4K"}, "", RingsAvailable());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("served: WriteFile ring path 0, stdio 4; WriteFileAppend stdio 3; "
                               "RemoveFile ring path 0, remove(3) 3\n"));
  EXPECT_THAT(r.out, HasSubstr("standard I/O served every write"));
  const auto rows = TableRows(r.out);
  ASSERT_EQ(rows.size(), 7U) << r.out;
  for (const auto& [step, cells] : rows) {
    SCOPED_TRACE(step);
    EXPECT_EQ(cells.at(kSubmittedColumn), "0");  // No ring, no submission.
  }
  EXPECT_THAT(r.err, HasSubstr("WriteFileUring() uring init failed"));
}

TEST_F(Fileop, DemoRemovesWhatItMadeAndNothingElseAndFailsWhereItCannotWork) {
  const Result fresh = Run({"demo", "--frames", "2", "--frame-size", "1K"});
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  const size_t at = fresh.out.find("root: ");
  ASSERT_NE(at, std::string::npos);
  const std::string root = fresh.out.substr(at + 6, fresh.out.find(' ', at + 6) - at - 6);
  EXPECT_THAT(root, HasSubstr("/fileop-demo-"));
  EXPECT_NE(::access(root.c_str(), F_OK), 0) << root;

  // Under a given root: the chain that the demo made goes, what was there stays.
  ASSERT_EQ(::mkdir((dir_ / "given").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir_ / "given/data").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir_ / "given/data/vendor").c_str(), 0700), 0);
  MakeFile(dir_ / "given/data/vendor/other", "theirs");
  const Result given =
      Run({"demo", "--root", dir_ / "given", "--frames", "2", "--frame-size", "1K"});
  EXPECT_EQ(given.status, 0) << given.err;
  EXPECT_EQ(ReadFile(dir_ / "given/data/vendor/other"), "theirs");
  EXPECT_NE(::access((dir_ / "given/data/vendor/camera").c_str(), F_OK), 0);
  const Result made =
      Run({"demo", "--root", dir_ / "new/root", "--frames", "2", "--frame-size", "1K"});
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_NE(::access((dir_ / "new").c_str(), F_OK), 0);
  // Empty directories that were there stay, down to the request directory that the demo used.
  const std::vector<std::string> bare = MakeChain(dir_ / "bare", kIppRequestChain);
  const Result inBare =
      Run({"demo", "--root", dir_ / "bare", "--frames", "2", "--frame-size", "1K"});
  EXPECT_EQ(inBare.status, 0) << inBare.err;
  EXPECT_EQ(TreeUnder(dir_ / "bare"), bare);

  // A file of the demo's, kept from an earlier run, stops it before it makes or writes anything.
  ASSERT_EQ(Run({"demo", "--root", dir_ / "kept", "--frames", "2", "--keep"}).status, 0);
  const std::string meta = dir_ / "kept/data/vendor/camera/ippdatas/extra/burst.meta";
  const std::string kept = ReadFile(meta);
  ASSERT_NE(kept, "<missing>");
  const Result again = Run({"demo", "--root", dir_ / "kept", "--frames", "2"});
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.err, HasSubstr("fileop demo: '" + meta + "' is there already"));
  EXPECT_EQ(ReadFile(meta), kept);

  // A root that cannot hold the burst stops it before it starts.
  MakeFile(dir_ / "file", "");
  const struct {
    std::string root;
    std::string line;
  } unusable[] = {
      {dir_ / "file",
       "fileop demo: cannot use --root '" + (dir_ / "file") + "': Not a directory\n"},
      {dir_ / "file/sub",
       "fileop demo: cannot use --root '" + (dir_ / "file/sub") + "': Not a directory\n"},
      {"relnew",
       "fileop demo: cannot use --root 'relnew': No such file or directory (a relative root must "
       "exist: the service makes a relative chain only from an existing directory)\n"},
      // One status for every root that cannot be used, whatever the reason.
      {"", "fileop demo: cannot use --root '': No such file or directory\n"},
      {"/proc",
       "fileop demo: cannot use --root '/proc': it is on the kernel's proc file system, where no "
       "files can be made\n"},
      {"/proc/new/root",
       "fileop demo: cannot use --root '/proc/new/root': it is on the kernel's proc file system, "
       "where no files can be made\n"},
  };
  for (const auto& u : unusable) {
    SCOPED_TRACE(u.root);
    const Result r = Run({"demo", "--root", u.root, "--frames", "2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, IsEmpty());
    EXPECT_EQ(r.err, u.line);
  }
  EXPECT_NE(::access((dir_ / "relnew").c_str(), F_OK), 0);
}

TEST_F(Fileop, DemoThatCannotFitRefusesBeforeItWritesWithTheFigures) {
  const SmallTmpfs small(dir_ / "small", "1m");
  if (!small.mounted()) {
    GTEST_SKIP() << "no tmpfs can be mounted here (it needs root)";
  }
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs((dir_ / "small").c_str(), &vfs), 0);
  const uint64_t block = vfs.f_frsize;
  const uint64_t available = static_cast<uint64_t>(vfs.f_bavail) * block;
  // Its frames in whole blocks, the metadata and the index a block each here, and a block for
  // each directory that it makes.
  const auto needed = [&](uint64_t frames, uint64_t frameSize, uint64_t directories) {
    return frames * ((frameSize + block - 1) / block * block) + 2 * block + directories * block;
  };
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string where;  // The directory whose file system is too small.
    uint64_t needed;    // 0: it fits.
  } cases[] = {
      {"under --root",
       {"demo", "--root", dir_ / "small", "--frames", "4", "--frame-size", "512K"},
       {},
       dir_ / "small",
       needed(4, 512 << 10, 7)},
      {"in a fresh root under TMPDIR",
       {"demo", "--frames", "3", "--frame-size", "400K"},
       {"TMPDIR=" + (dir_ / "small")},
       "",
       needed(3, 400 << 10, 7)},
      {"one byte more than the file system holds",
       {"demo", "--root", dir_ / "small", "--frames", "1", "--frame-size",
        std::to_string(available - 9 * block + 1)},
       {},
       dir_ / "small",
       needed(1, available - 9 * block + 1, 7)},
      {"what fits to the block",
       {"demo", "--root", dir_ / "small", "--frames", "1", "--frame-size",
        std::to_string(available - 9 * block)},
       {},
       "",
       0},
      {"what fits",
       {"demo", "--root", dir_ / "small", "--frames", "2", "--frame-size", "256K"},
       {},
       "",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.env = c.env;
    const Result r = RunWith(c.args, options);
    EXPECT_THAT(TreeUnder(dir_ / "small"), IsEmpty());
    if (c.needed == 0) {
      EXPECT_EQ(r.status, 0) << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, IsEmpty());  // Refused before the burst begins.
    const std::string where = c.where.empty() ? (dir_ / "small") + "/fileop-demo-" : c.where;
    EXPECT_THAT(r.err,
                StartsWith("fileop demo: not enough space for the burst: it needs " +
                           std::to_string(c.needed) + " bytes on the file system of '" + where));
    const std::string which = "', which has ";
    const size_t at = r.err.find(which);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(r.err.find(' ', at + which.size())), " available\n");
    const uint64_t reported = std::stoull(r.err.substr(at + which.size()));
    if (c.env.empty()) {
      EXPECT_EQ(reported, available);
    } else {
      // Under TMPDIR, ThreadSanitizer's runtime keeps a file of its own (tsan.rodata.PID).
      EXPECT_LE(reported, available);
    }
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

TEST_F(Fileop, DemoRefusesARootOnAReadOnlyFileSystem) {
  const SmallTmpfs readOnly(dir_ / "ro", "1m", MS_RDONLY);
  if (!readOnly.mounted()) {
    GTEST_SKIP() << "no tmpfs can be mounted here (it needs root)";
  }
  for (const std::string& root : {dir_ / "ro", dir_ / "ro/new/root"}) {
    SCOPED_TRACE(root);
    const Result r = Run({"demo", "--root", root, "--frames", "2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, IsEmpty());
    EXPECT_EQ(r.err, "fileop demo: cannot use --root '" + root + "': Read-only file system\n");
  }
}

// Whether `pid` ends within some 20 s (a guard against a hang, not a measured time); if not,
// it is killed. Either way it is left to be waited for.
bool EndsSoon(pid_t pid) {
  for (int wait = 0; wait < 200000; ++wait) {
    if (Ended(pid)) {
      return true;
    }
    ::usleep(100);
  }
  ::kill(pid, SIGKILL);
  return false;
}

// Waits, some 20 s at most, until `done` is true or `pid` has ended; true if `done` came first.
template <typename Done>
bool WaitFor(pid_t pid, Done done) {
  for (int wait = 0; wait < 200000 && !Ended(pid); ++wait) {
    if (done()) {
      return true;
    }
    ::usleep(100);
  }
  return done();
}

const std::string kFirstFrame = "/data/vendor/camera/ippdatas/request/burst_0000.raw";
const std::string kIndex = "/data/vendor/camera/ippdatas/output/burst.index";

TEST_F(Fileop, InterruptedDemoRemovesWhatItMadeAndEndsByTheSignal) {
  const ScratchDir tmp;  // The runs' TMPDIR, where a fresh root is made.
  const std::string given = dir_ / "given";
  const struct {
    int signal;
    const char* name;
    bool underGivenRoot;  // Else in a fresh root.
  } cases[] = {
      {SIGINT, "SIGINT", false}, {SIGTERM, "SIGTERM", false}, {SIGHUP, "SIGHUP", false},
      {SIGINT, "SIGINT", true},  {SIGTERM, "SIGTERM", true},  {SIGHUP, "SIGHUP", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.underGivenRoot ? ", --root with an empty chain" : ""));
    RunOptions options;
    options.env = {"TMPDIR=" + tmp.path()};
    std::vector<std::string> args = {"demo", "--frames", "100000", "--frame-size", "4K"};
    std::vector<std::string> before;  // What the root holds before the run.
    if (c.underGivenRoot) {
      before = MakeChain(given, kIppRequestChain);
      args.insert(args.end(), {"--root", given});
    }
    const Started started = Start(args, options);
    ASSERT_GT(started.pid, 0);
    // Once the first frame is there, the burst is writing: the signal comes in the middle.
    const bool writing = WaitFor(started.pid, [&] {
      const std::vector<std::string> fresh = TreeUnder(tmp.path());
      const std::string root = c.underGivenRoot ? given : fresh.empty() ? "" : tmp / fresh[0];
      return !root.empty() && ::access((root + kFirstFrame).c_str(), F_OK) == 0;
    });
    EXPECT_TRUE(writing) << "the demo wrote no frame";
    ASSERT_EQ(::kill(started.pid, c.signal), 0);
    EXPECT_TRUE(EndsSoon(started.pid)) << "the demo went on after " << c.name;
    const Result r = Finish(started);
    // Ended by the signal itself, after the clean-up: not an exit with 128 + N.
    EXPECT_EQ(r.signal, c.signal) << "exit status " << r.status;
    EXPECT_THAT(ToolLines(r.err), ElementsAre("fileop demo: stopped by " + std::string(c.name) +
                                              "; what it made is removed"));
    EXPECT_THAT(TreeUnder(tmp.path()), IsEmpty());
    if (c.underGivenRoot) {
      EXPECT_EQ(TreeUnder(given), before);
    }
  }
}

// "'text'", for a shell script.
// The exit status of the program `argv` (its full path), or -1 where it cannot be run here (an
// arm64 guest that sees the host's x86-64 programs, say).
int RunStatus(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (std::string& arg : argv) {
    args.push_back(arg.data());
  }
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status) == 127 ? -1 : WEXITSTATUS(status);
}

std::string ShellWord(const std::string& text) {
  std::string word = "'";
  for (const char c : text) {
    word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return word + "'";
}

TEST_F(Fileop, SigintStopsAShellLoopAroundTheDemo) {
  if (RunStatus({"/bin/bash", "-c", "exit 0"}) != 0) {
    GTEST_SKIP() << "no /bin/bash that runs here";
  }
  // A terminal's Ctrl-C: SIGINT to the whole foreground process group, the shell and the demo.
  // bash stops the loop only if the demo ended by SIGINT, not if it exited with 130.
  std::string fileop;
  for (const std::string& word : Split(FILEOP_EMULATOR, '|')) {
    fileop += ShellWord(word) + " ";
  }
  fileop += ShellWord(FILEOP_PATH);
  const std::string root = dir_ / "loop";
  const std::string script = "for i in 1 2 3; do " + fileop + " demo --root " + ShellWord(root) +
                             " --frames 100000 --frame-size 4K; echo \"ran $i: $?\"; done";
  const std::string out = io_ / "out";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (outFd < 0 || ::dup2(outFd, 1) < 0 || ::dup2(outFd, 2) < 0 || ::setpgid(0, 0) != 0) {
      ::_exit(126);
    }
    ::execl("/bin/bash", "bash", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  const bool writing =
      WaitFor(pid, [&] { return ::access((root + kFirstFrame).c_str(), F_OK) == 0; });
  EXPECT_TRUE(writing) << "the demo wrote no frame: " << ReadFile(out);
  ASSERT_EQ(::kill(-pid, SIGINT), 0);
  // A loop that goes on runs the next demo, which no signal stops: it is killed here.
  const bool wentOn =
      WaitFor(pid, [&] { return ReadFile(out).find("ran 1") != std::string::npos; });
  if (wentOn || !EndsSoon(pid)) {
    ::kill(-pid, SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const std::string printed = ReadFile(out);
  EXPECT_FALSE(wentOn) << printed;
  // The shell itself ends by SIGINT: its parent shell shows status 130.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
  EXPECT_THAT(printed, AllOf(HasSubstr("fileop demo: stopped by SIGINT; what it made is removed"),
                             Not(HasSubstr("ran "))));
  EXPECT_EQ(printed.find("fileop demo: a burst"), printed.rfind("fileop demo: a burst"));
  EXPECT_THAT(TreeUnder(root), IsEmpty());
}

TEST_F(Fileop, DemoUnderAnIgnoredSignalFinishes) {
  // nohup ignores SIGHUP, and a shell SIGINT for a command that it runs in the background; the
  // demo keeps them ignored.
  const std::string root = dir_ / "root";
  const struct {
    int signal;
    const char* name;
  } cases[] = {{SIGHUP, "SIGHUP"}, {SIGINT, "SIGINT"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " ignored");
    RunOptions options;
    options.ignoredSignals = {c.signal};
    const Started started =
        Start({"demo", "--root", root, "--frames", "1000", "--frame-size", "4K"}, options);
    ASSERT_GT(started.pid, 0);
    // The index follows the last frame: while it is missing, the burst is still writing.
    bool midway = false;
    const bool writing = WaitFor(started.pid, [&] {
      midway = ::access((root + kFirstFrame).c_str(), F_OK) == 0 &&
               ::access((root + kIndex).c_str(), F_OK) != 0;
      return midway && ::kill(started.pid, c.signal) == 0;
    });
    EXPECT_TRUE(writing) << "the signal came before or after the writes";
    EXPECT_TRUE(EndsSoon(started.pid));
    const Result r = Finish(started);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("demo: every file written, checked and the frames removed\n"));
    EXPECT_THAT(ToolLines(r.err), IsEmpty());
  }
}

TEST_F(Fileop, WriteTakesAllOfALongStandardInputThroughAPipe) {
  // A pipe gives its bytes a piece at a time: the buffer must hold every piece, not the last.
  const std::string input = Pattern(3000000);
  const Result r = Run({"write", "frame"}, input, false, true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadFile(dir_ / "frame") == input)
      << ReadFile(dir_ / "frame").size() << " bytes instead of " << input.size();
}

}  // namespace
