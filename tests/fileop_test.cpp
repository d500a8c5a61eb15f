// The fileop tool, run as a program: exit statuses, what it prints, and the files it leaves.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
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

#include "support/ring_probe.h"
#include "support/scratch_dir.h"

using ::testing::AllOf;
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

class Fileop : public ::testing::Test {
 protected:
  // Runs fileop with `args`, `input` on its standard input (a file, or a pipe that another
  // thread fills), in the scratch directory.
  Result Run(const std::vector<std::string>& args, const std::string& input = "",
             bool withoutRings = false, bool inputThroughPipe = false) {
    std::vector<std::string> command = Split(FILEOP_EMULATOR, '|');
    command.push_back(FILEOP_PATH);
    command.insert(command.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : command) {
      argv.push_back(&arg[0]);
    }
    argv.push_back(nullptr);

    const std::string in = io_ / "in";
    const std::string out = io_ / "out";
    const std::string err = io_ / "err";
    MakeFile(in, inputThroughPipe ? "" : input);
    int feed[2] = {-1, -1};
    if (inputThroughPipe && ::pipe2(feed, O_CLOEXEC) != 0) {
      return Result{};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int inFd = inputThroughPipe ? feed[0] : ::open(in.c_str(), O_RDONLY);
      const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (inFd < 0 || outFd < 0 || errFd < 0 || ::dup2(inFd, 0) < 0 || ::dup2(outFd, 1) < 0 ||
          ::dup2(errFd, 2) < 0 || ::chdir(dir_.path().c_str()) != 0 ||
          (withoutRings && !DenyRingSetup())) {
        ::_exit(126);
      }
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    if (inputThroughPipe) {
      ::close(feed[0]);
      // A tool that stops reading early must fail the case, not end the test with SIGPIPE.
      const auto previous = std::signal(SIGPIPE, SIG_IGN);
      for (size_t done = 0; pid > 0 && done < input.size();) {
        const ssize_t n = ::write(feed[1], input.data() + done, input.size() - done);
        if (n <= 0) {
          break;
        }
        done += static_cast<size_t>(n);
      }
      std::signal(SIGPIPE, previous);
      ::close(feed[1]);
    }
    Result result;
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
      result.status = WEXITSTATUS(status);
    }
    result.out = ReadFile(out);
    result.err = ReadFile(err);
    return result;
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
      {"size of a missing path", {"size", "missing"}, "", 1, "0\n", "", ""},
      {"size of a directory", {"size", "dir"}, "", 1, "0\n", "", ""},
      {"size of a descriptor", {"size", "--fd", "five"}, "", 0, "5\n", "", ""},
      {"size of standard input", {"size", "--fd", "-"}, "1234567", 0, "7\n", "", ""},
      {"size of a descriptor that cannot be opened",
       {"size", "--fd", "missing"},
       "",
       1,
       "",
       "",
       "fileop: missing: No such file or directory"},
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

TEST_F(Fileop, ActionsChangeTheFilesAndLogThroughTheDefaultSink) {
  MakeFile(dir_ / "old", "old");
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
      {{"write of nothing fails", {"write", "c"}, "", 1, "", "", "WriteFile() size is 0"},
       "c",
       "<missing>"},
      {{"append of nothing fails", {"append", "b"}, "", 1, "", "", "WriteFileAppend() size is 0"},
       "b",
       "one,two"},
      {{"write into a missing directory",
        {"write", "nodir/f"},
        "x",
        1,
        "",
        "",
        "WriteFileStdio() fopen failed, file = nodir/f"},
       "",
       ""},
      {{"write from a missing file", {"write", "d", "nofile"}, "", 1, "", "", "fileop: nofile: "},
       "d",
       "<missing>"},
      {{"rm removes", {"rm", "a"}, "", 0, "", "", "I 0xD002BA6/TAVIK_PLATFORM: "},
       "a",
       "<missing>"},
      {{"rm of a missing file is fine", {"rm", "a"}, "", 0, "", "", "file[a] not existed."},
       "",
       ""},
      {{"mkdir of a directory chain", {"mkdir", dir_ / "x/y/z/"}, "", 0, "", "", ""}, "", ""},
      {{"mkdir of a relative chain from a missing directory",
        {"mkdir", "r/s/"},
        "",
        1,
        "",
        "",
        "Invalid path: r"},
       "",
       ""},
      {{"mkdir without a slash", {"mkdir", "plain"}, "", 1, "", "", "Invalid path: plain"}, "", ""},
      {{"mkdir through a file",
        {"mkdir", dir_ / "old/sub/"},
        "",
        1,
        "",
        "",
        "Could not create directory"},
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

TEST_F(Fileop, BadUsageIsOneLineAndStatusTwoAndTouchesNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"write"},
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
  const Result version = Run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_THAT(version.out, StartsWith("fileop (libfile_operate) "));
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
  const Result r = Run(
      {"demo", "--root", dir_.path(), "--frames", "5", "--frame-size", "100003", "--type", "pp"});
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
  // The frames are removed; the metadata and the index stay where the directories say.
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

TEST_F(Fileop, DemoRemovesItsFreshRootAndFailsWhereItCannotWork) {
  const Result fresh = Run({"demo", "--frames", "2", "--frame-size", "1K"});
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  const size_t at = fresh.out.find("root: ");
  ASSERT_NE(at, std::string::npos);
  const std::string root = fresh.out.substr(at + 6, fresh.out.find(' ', at + 6) - at - 6);
  EXPECT_THAT(root, HasSubstr("/fileop-demo-"));
  EXPECT_NE(::access(root.c_str(), F_OK), 0) << root;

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
