// The fileop tool, run as a program: exit statuses, what it prints, and the files it leaves.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "file_operate/Version.h"
#include "support/ring_probe.h"
#include "support/scratch_dir.h"

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

struct Result {
  int status = -1;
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
  bool unprivileged = false;  // As the user "nobody", when the test runs as root.
};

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

class Fileop : public ::testing::Test {
 protected:
  // Starts fileop with `args` in the scratch directory, its standard streams as `options` say
  // (standard output and error into files of the test, unless redirected).
  Started Start(const std::vector<std::string>& args, const RunOptions& options) {
    std::vector<std::string> command = Split(FILEOP_EMULATOR, '|');
    command.push_back(FILEOP_PATH);
    command.insert(command.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : command) {
      argv.push_back(&arg[0]);
    }
    argv.push_back(nullptr);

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
      constexpr uid_t kNobody = 65534;
      const int inFd =
          options.inputThroughPipe ? feed[0] : ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
      const int outFd =
          out.empty() ? -1 : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (inFd < 0 || (outFd < 0 && !out.empty()) || errFd < 0 ||
          (options.stdinClosed ? ::close(0) : ::dup2(inFd, 0)) < 0 ||
          (out.empty() ? ::close(1) : ::dup2(outFd, 1)) < 0 || ::dup2(errFd, 2) < 0 ||
          ::chdir(dir_.path().c_str()) != 0 || (options.withoutRings && !DenyRingSetup()) ||
          (options.unprivileged && ::geteuid() == 0 &&
           (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))) {
        ::_exit(126);
      }
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    if (options.inputThroughPipe) {
      ::close(feed[0]);
    }
    return Started{pid, feed[1]};
  }

  // Closes the tool's input, waits for it to end and collects what it printed.
  Result Finish(const Started& started) {
    if (started.feed >= 0) {
      ::close(started.feed);
    }
    Result result;
    int status = 0;
    if (started.pid > 0 && ::waitpid(started.pid, &status, 0) == started.pid && WIFEXITED(status)) {
      result.status = WEXITSTATUS(status);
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

  ScratchDir dir_;  // The tool's working directory: the files under test.
  ScratchDir io_;   // The tool's standard streams.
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
        "fileop write: cannot write '/dev/full': "},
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
      {{"rm removes", {"rm", "a"}, "", 0, "", "", "I 0xD002BA6/TAVIK_PLATFORM: "},
       "a",
       "<missing>"},
      {{"rm of a missing file is fine", {"rm", "a"}, "", 0, "", "", "file[a] not existed."},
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
            "\nfileop mkdir: cannot create directory '" + (dir_ / "old") + "': File exists\n"},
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
    // Each failure is one line of fileop's own, after the service's; a success has none.
    EXPECT_EQ(ToolLines(r.err).size(), t.c.status == 0 ? 0U : 1U) << r.err;
    // Where the ring serves a write, nothing is logged at all.
    if (t.c.status == 0 && t.c.args[0] == "write" && RingsAvailable()) {
      EXPECT_THAT(r.err, IsEmpty());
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
}

TEST_F(Fileop, FailuresThatPermissionsCauseSaySo) {
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir_ / "ro").c_str(), 0755), 0);
  MakeFile(dir_ / "ro/kept", "kept");
  ASSERT_EQ(::chmod((dir_ / "ro").c_str(), 0555), 0);
  if (::geteuid() != 0 && ::access((dir_ / "ro").c_str(), W_OK) == 0) {
    GTEST_SKIP() << "this user writes into a read-only directory: nothing to show";
  }
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"write", "ro/new"}, "fileop write: cannot write 'ro/new': Permission denied\n"},
      {{"write", "ro/kept"}, "fileop write: cannot write 'ro/kept': Permission denied\n"},
      {{"append", "ro/kept"}, "fileop append: cannot append to 'ro/kept': Permission denied\n"},
      {{"rm", "ro/kept"}, "fileop rm: cannot remove 'ro/kept': Permission denied\n"},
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
  // A closed standard input reads as one: the input buffer that fileop makes does not take its
  // place and read itself.
  RunOptions noInput;
  noInput.stdinClosed = true;
  const Result r = RunWith({"write", "b"}, noInput);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(ToolLines(r.err),
              ElementsAre("fileop write: cannot read standard input: read: Bad file descriptor"));
}

TEST_F(Fileop, BadUsageIsOneLineAndStatusTwoAndTouchesNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"--bogus"},
      {"write"},
      {"write", "--max-size", "0", "a"},
      {"write", "--max-size", "1X", "a"},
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
  }
  EXPECT_EQ(ReadFile(dir_ / "a"), "<missing>");
  EXPECT_THAT(Run({"frobnicate"}).err, HasSubstr("unknown subcommand: frobnicate"));
  EXPECT_THAT(Run({"--bogus"}).err, HasSubstr("fileop: unknown option: --bogus ("));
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
  ASSERT_EQ(rows.size(), 6U) << r.out;
  uint64_t sum = 0;
  for (const char* step : {"mkdir", "write", "append", "check", "remove"}) {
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

TEST_F(Fileop, DemoCountsStandardIoWhenTheRingsAreDown) {
  // Where io_uring works, the child is denied it; elsewhere the rings are down already.
  const Result r = Run({"demo", "--frames", "3", "--frame-size", "4K"}, "", RingsAvailable());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("served: WriteFile ring path 0, stdio 4; WriteFileAppend stdio 3; "
                               "RemoveFile ring path 0, remove(3) 3\n"));
  EXPECT_THAT(r.out, HasSubstr("standard I/O served every write"));
  const auto rows = TableRows(r.out);
  ASSERT_EQ(rows.size(), 6U) << r.out;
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

  // A file of the demo's, kept from an earlier run, stops it before it makes or writes anything.
  ASSERT_EQ(Run({"demo", "--root", dir_ / "kept", "--frames", "2", "--keep"}).status, 0);
  const std::string meta = dir_ / "kept/data/vendor/camera/ippdatas/extra/burst.meta";
  const std::string kept = ReadFile(meta);
  ASSERT_NE(kept, "<missing>");
  const Result again = Run({"demo", "--root", dir_ / "kept", "--frames", "2"});
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.err, HasSubstr("fileop demo: " + meta + " is there already"));
  EXPECT_EQ(ReadFile(meta), kept);

  MakeFile(dir_ / "file", "");
  const Result blocked = Run({"demo", "--root", dir_ / "file", "--frames", "2"});
  EXPECT_EQ(blocked.status, 1);
  EXPECT_THAT(blocked.err, AllOf(HasSubstr("Could not create directory"),
                                 HasSubstr("fileop demo: CreateDirectories")));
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
