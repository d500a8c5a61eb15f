// Real kernel faults, each in a child process where it changes the process's state: io_uring
// blocked by seccomp, the descriptor limit reached with the rings up, a full file system, a file
// size limit, missing permissions, over-long names; and the arguments that must leave a file as
// it was. Each checks the result, the log lines and what is on disk afterwards.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "file_operate/FileOperate.h"
#include "log/file_op_log.h"
#include "support/capture_log.h"
#include "support/checks.h"
#include "support/child.h"
#include "support/fresh_service.h"
#include "support/ring_probe.h"
#include "support/scratch_dir.h"
#include "support/seccomp_filter.h"

using ::testing::ElementsAre;

namespace {

// True if every line matches the regular expression at the same place.
bool LinesMatch(const std::vector<std::string>& lines, const std::vector<std::string>& patterns) {
  // Checking the counts first keeps patterns[i] in range and makes a missing or extra log line
  // fail the match.
  if (lines.size() != patterns.size()) return false;
  for (size_t i = 0; i < lines.size(); ++i) {
    // regex_match has to consume the whole line, so a pattern that fits only part of a line counts
    // as a mismatch.
    if (!std::regex_match(lines[i], std::regex(patterns[i]))) return false;
  }
  return true;
}

// Puts a backslash before each character that is special in a regular expression, so that a path
// can be built into a pattern for LinesMatch and match only itself: "a.b" becomes "a\.b". In the
// replacement text the backslash is literal and $& stands for the matched character.
std::string Quote(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// Makes io_uring_setup fail with `err` in this process and its children from now on.
bool BlockRingSetup(int err) { return FailSystemCall(__NR_io_uring_setup, err); }

TEST(Fault, RingSetupBlockedBySeccompLeavesTheServiceOnStdio) {
  SKIP_WITHOUT_RINGS();
  const int errs[] = {ENOSYS, EPERM};
  for (const int err : errs) {
    SCOPED_TRACE(err);
    ScratchDir dir;
    const std::string path = dir / "f";
    MakeFile(dir / "old", "old data");
    // A seccomp filter cannot be taken off a process again, so each errno gets a child of its own
    // and the parent keeps its system calls.
    EXPECT_CHILD([&]() -> std::string {
      // The filter has to be in place before the service is built, because set-up is where
      // io_uring_setup is called. A filter installed later would leave working rings.
      if (!BlockRingSetup(err)) {
        return std::string(kChildSkip) + "seccomp filters are not available";
      }
      Checks check;
      CaptureLog log;
      // Counted just before the service is built, so that a difference afterwards is a descriptor
      // which the failed set-up left open.
      const int fdsBefore = CountOpenFds();
      FreshFileOperate service;
      check.Equal(CountOpenFds(), fdsBefore, "descriptors after set-up");
      std::string data = Pattern(70000);
      const int buffer = MakeMemfd(data);
      check.Equal(service.WriteFile(path, buffer, Bytes(data), data.size()), 0, "WriteFile");
      check.Equal(service.RemoveFile(dir / "old"), 0, "RemoveFile");
      // The direct ring call has no stdio path to fall back on, so it fails where WriteFile with
      // the same data returned 0.
      check.Equal(service.WriteFileUring(path, buffer, data.size()), -1, "WriteFileUring");
      // Set-up fails once, with the negated errno (-1 for EPERM), and each later operation that
      // tries the ring logs its own line before stdio takes over.
      check.Equal(log.Lines(),
                  std::vector<std::string>{"E Init: init ring failed! ret:" + std::to_string(-err),
                                           "E WriteFileUring: uring init failed",
                                           "I RemoveFile: begin remove file[" + (dir / "old") + "]",
                                           "E RemoveFileUring: uring init failed",
                                           "E WriteFileUring: uring init failed"},
                  "lines");
      ::close(buffer);
      // Read after the failed WriteFileUring, so this also shows that the call did not disturb
      // what the stdio path had written.
      check.Equal(ReadFile(path), data, "file");
      return check.text();
    });
    // The child's data is out of reach here, so the expected bytes are made again; this relies on
    // Pattern giving the same bytes for the same length.
    EXPECT_EQ(ReadFile(path), Pattern(70000));
    EXPECT_EQ(ReadFile(dir / "old"), "<missing>");
  }
}

TEST(Fault, DescriptorLimitReachedWithTheRingsUp) {
  SKIP_WITHOUT_RINGS();
  ScratchDir dir;
  const std::string path = dir / "f";
  MakeFile(dir / "keep", "keep");
  MakeFile(path, "before");
  EXPECT_CHILD([&]() -> std::string {
    Checks check;
    CaptureLog log;
    // Built before the limit is lowered, since setting up rings needs descriptors itself. The same
    // goes for the memfd below.
    FreshFileOperate service;  // This process's own rings.
    std::string data = Pattern(5000);
    const int buffer = MakeMemfd(data);
    // The lowest free descriptor becomes the limit: no descriptor can be opened.
    const int lowest = ::dup(0);
    ::close(lowest);
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    // The limit is one above the highest number that may be handed out. If 9 is the lowest free
    // descriptor, a limit of 9 allows 0 to 8, all taken, so the next open fails with EMFILE.
    // Descriptors already open keep working. The hard limit stays as it was, which lets the soft
    // one be raised again without privilege.
    const rlimit full{static_cast<rlim_t>(lowest), saved.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &full) != 0) return "setrlimit failed";
    const int fds = CountOpenFds();
    check.Equal(service.WriteFile(path, buffer, Bytes(data), data.size()), -1, "WriteFile");
    check.Equal(service.WriteFileAppend(path, -1, Bytes(data), data.size()), -1, "append");
    // Removal goes by path and needs no descriptor, so it succeeds although the open that precedes
    // it fails with -24 (EMFILE); that failure is only logged.
    check.Equal(service.RemoveFile(dir / "keep"), 0, "RemoveFile");
    check.Equal(CountOpenFds(), fds, "descriptors while full");
    check.Equal(
        log.Lines(),
        std::vector<std::string>{
            "E WriteFileUring: zelkor_open_sync failed, fd = -24, file = " + path + ", size = 5000",
            "E WriteFileStdio: fopen failed, file = " + path,
            "E WriteFileAppendStdio: fopen failed, file = " + path,
            "I RemoveFile: begin remove file[" + (dir / "keep") + "]",
            "E RemoveFileUring: zelkor_open_sync failed, fd = -24, file = " + (dir / "keep") +
                ", size = 4"},
        "lines while full");
    // With room again the file is as it was, and the rings serve as before.
    ::setrlimit(RLIMIT_NOFILE, &saved);
    // ReadFile needs a descriptor too, so it has to wait until the limit is restored. The old
    // content shows that neither failed open truncated the file.
    check.Equal(ReadFile(path), std::string("before"), "file after the full table");
    log.Clear();
    // The stdio path refuses a null address, so a result of 0 with no log line means the ring
    // wrote the file from the memfd.
    check.Equal(service.WriteFile(path, buffer, nullptr, data.size()), 0, "WriteFile after");
    check.Equal(log.Lines(), std::vector<std::string>{}, "lines after");
    check.Equal(ReadFile(path), data, "file after");
    ::close(buffer);
    return check.text();
  });
  EXPECT_EQ(ReadFile(path), Pattern(5000));
  EXPECT_EQ(ReadFile(dir / "keep"), "<missing>");
}

// A file system of 256 KiB, mounted privately in the child's own mount namespace.
std::string MountSmallTmpfs(const std::string& at) {
  // The order matters: mounts are made private before the tmpfs is mounted, or on a shared root it
  // would also appear in the parent's namespace. The chain stops at the first failure, which
  // leaves that call's errno for the message. The mount goes away with the child's namespace,
  // while the directory made for it stays in the scratch directory.
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mkdir(at.c_str(), 0700) != 0 ||
      ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=256k,mode=0777") != 0) {
    return std::string(kChildSkip) + "cannot mount a small tmpfs here (" + std::strerror(errno) +
           ")";
  }
  // An empty string means mounted; the caller returns anything else as the child's result.
  return "";
}

TEST(Fault, FullFileSystemFailsEachPathWithItsLine) {
  SKIP_WITHOUT_RINGS();
  ScratchDir dir;
  EXPECT_CHILD([&]() -> std::string {
    const std::string mnt = dir / "mnt";
    const std::string mounted = MountSmallTmpfs(mnt);
    if (!mounted.empty()) return mounted;
    Checks check;
    CaptureLog log;
    FreshFileOperate service;
    const std::string path = mnt + "/big";
    // 1048576 bytes against 262144 bytes of room, so neither path can fit the data.
    std::string data = Pattern(1 << 20);
    const int buffer = MakeMemfd(data);
    // The ring write comes up short, then the stdio rewrite does too.
    check.Equal(service.WriteFile(path, buffer, Bytes(data), data.size()), -1, "WriteFile");
    const std::string sizeText = ", size = " + std::to_string(data.size());
    // Patterns are used here because the number of bytes that fit is not fixed, and the ring may
    // report either a short count or a negative errno.
    check.True(
        LinesMatch(log.Lines(),
                   {"E WriteFileUring: zelkor_write_sync failed, ret = -?[0-9]+, file = " +
                        Quote(path + sizeText),
                    "E WriteFileStdio: fwrite failed, writeSize = [0-9]+, inputSize = 1048576, "
                    "file = " +
                        Quote(path)}),
        "WriteFile lines");
    // The size is compared first and then the content, so any shorter prefix passes but a full or
    // corrupted file does not.
    const std::string kept = ReadFile(path);
    check.True(kept.size() < data.size() && kept == data.substr(0, kept.size()),
               "a prefix of the data on disk");
    log.Clear();
    std::string record = Pattern(5000);
    // This relies on the failed write above having left its partial file behind, which still takes
    // up the room.
    check.Equal(service.WriteFileAppend(path, -1, Bytes(record), record.size()), -1, "append");
    check.True(LinesMatch(log.Lines(), {"E WriteFileAppendStdio: fwrite failed, writeSize = "
                                        "[0-9]+, inputSize = 5000, file = " +
                                        Quote(path)}),
               "append lines");
    // The ring path alone, on a device with no room at all.
    log.Clear();
    // The big file is still there, so a new file can be created but gets no data: the expected
    // line is a failed write, not a failed open.
    check.Equal(service.WriteFileUring(mnt + "/more", buffer, data.size()), -1, "ring");
    check.True(LinesMatch(log.Lines(), {"E WriteFileUring: zelkor_write_sync failed, ret = "
                                        "-?[0-9]+, file = " +
                                        Quote(mnt + "/more" + sizeText)}),
               "ring lines");
    ::close(buffer);
    return check.text();
  });
}

TEST(Fault, FileSizeLimitOnTheRingAndTheStdioPath) {
  SKIP_WITHOUT_RINGS();
  ScratchDir dir;
  const std::string path = dir / "f";
  const std::string journal = dir / "journal";
  EXPECT_CHILD([&]() -> std::string {
    Checks check;
    CaptureLog log;
    FreshFileOperate service;
    // By default SIGXFSZ kills the process at the first write past the limit. When it is ignored,
    // the write returns an error or a short count that the service can report.
    std::signal(SIGXFSZ, SIG_IGN);
    std::string data = Pattern(1 << 20);
    const int buffer = MakeMemfd(data);
    std::string head = Pattern(9000);
    // Written before the limit is set, so that the journal already holds 9000 of the 10000 bytes
    // it may have.
    check.Equal(service.WriteFileAppend(journal, -1, Bytes(head), head.size()), 0, "head");
    // The hard limit is lowered as well, and an unprivileged process cannot raise it again, so
    // this belongs in a child.
    const rlimit limit{10000, 10000};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    check.Equal(service.WriteFileUring(path, buffer, data.size()), -1, "ring");
    check.Equal(ReadFile(path), data.substr(0, 10000), "ring file");
    // WriteFile tries the ring and then stdio, which is why the ring line is expected twice in
    // all. The file ends at 10000 bytes again because the stdio attempt starts the file over
    // instead of adding to it.
    check.Equal(service.WriteFile(path, buffer, Bytes(data), data.size()), -1, "WriteFile");
    check.Equal(ReadFile(path), data.substr(0, 10000), "file");
    std::string record = Pattern(5000);
    check.Equal(service.WriteFileAppend(journal, -1, Bytes(record), record.size()), -1, "append");
    // 9000 + 1000 reaches the limit of 10000. A failed append is not rolled back: the first 1000
    // bytes of the record stay in the journal.
    check.Equal(ReadFile(journal), head + record.substr(0, 1000), "journal");
    const std::string ring =
        "E WriteFileUring: zelkor_write_sync failed, ret = 10000, file = " + path +
        ", size = 1048576";
    check.Equal(log.Lines(),
                std::vector<std::string>{
                    ring, ring,
                    "E WriteFileStdio: fwrite failed, writeSize = 10000, inputSize = 1048576, "
                    "file = " +
                        path,
                    "E WriteFileAppendStdio: fwrite failed, writeSize = 1000, inputSize = 5000, "
                    "file = " +
                        journal},
                "lines");
    ::close(buffer);
    return check.text();
  });
}

TEST(Fault, PermissionDeniedAsAnUnprivilegedUser) {
  SKIP_WITHOUT_RINGS();
  ScratchDir dir;
  // The unprivileged user must be able to pass through the scratch directory; otherwise the
  // failures would come from there and not from the read-only directory.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string ro = dir / "ro";
  ASSERT_EQ(::mkdir(ro.c_str(), 0755), 0);
  MakeFile(ro + "/file", "kept");
  ASSERT_EQ(::chmod((ro + "/file").c_str(), 0644), 0);
  // Done last, because a directory without write permission takes no new entries from an ordinary
  // user.
  ASSERT_EQ(::chmod(ro.c_str(), 0555), 0);
  EXPECT_TRUE(InUnprivilegedChild([&] {
    if (::access(ro.c_str(), W_OK) == 0) return true;  // Still privileged: nothing to show.
    CaptureLog log;
    FreshFileOperate service;
    std::string data = Pattern(3000);
    const int buffer = MakeMemfd(data);
    // The chain stops at the first unexpected result, and the later calls then leave no log lines,
    // so the printed log shows how far it got.
    const bool results = service.WriteFile(ro + "/new", buffer, Bytes(data), data.size()) == -1 &&
                         service.WriteFile(ro + "/file", buffer, Bytes(data), data.size()) == -1 &&
                         service.WriteFileAppend(ro + "/file", -1, Bytes(data), 10) == -1 &&
                         service.RemoveFile(ro + "/file") == -1 &&
                         !service.CreateDirectories(ro + "/d/");
    ::close(buffer);
    // -13 is -EACCES. Writing and removing each try the ring first and then the ordinary call, so
    // each logs two errors; append logs only its stdio failure.
    const std::vector<std::string> want = {
        "E WriteFileUring: zelkor_open_sync failed, fd = -13, file = " + ro + "/new, size = 3000",
        "E WriteFileStdio: fopen failed, file = " + ro + "/new",
        "E WriteFileUring: zelkor_open_sync failed, fd = -13, file = " + ro + "/file, size = 3000",
        "E WriteFileStdio: fopen failed, file = " + ro + "/file",
        "E WriteFileAppendStdio: fopen failed, file = " + ro + "/file",
        "I RemoveFile: begin remove file[" + ro + "/file]",
        "E RemoveFileUring: zelkor_remove_sync failed, ret = -13, file = " + ro + "/file",
        "E RemoveFile: remove failed, errno = " + std::to_string(EACCES) + " (" +
            std::strerror(EACCES) + "), file = " + ro + "/file",
        "E CreateDirectories: Could not create directory " + ro + "/d",
    };
    const std::vector<std::string> lines = log.Lines();
    // The child hands back only true or false, so the lines go to stderr to show which one
    // differed.
    for (const std::string& l : lines) std::fprintf(stderr, "child: %s\n", l.c_str());
    return results && lines == want;
  }));
  EXPECT_EQ(ReadFile(ro + "/file"), "kept");
  EXPECT_EQ(ReadFile(ro + "/new"), "<missing>");
}

TEST(Fault, LongNamesAndPathsPastPathMax) {
  SKIP_WITHOUT_RINGS();
  ScratchDir dir;
  FileOperate& service = FileOperate::GetInstance();
  std::string data = Pattern(4097);
  const int buffer = MakeMemfd(data);
  // A single name may have NAME_MAX (255) bytes, so this one is just allowed and the next, with
  // 256, is just too long.
  const std::string longest = dir / std::string(NAME_MAX, 'n');
  std::string tooLong = dir / std::string(NAME_MAX + 1, 'n');
  // The loop adds 201 characters at a time until the path is over 4096. From 20 characters it
  // takes 21 rounds and ends at 4241. Each name is only 200 long, so it is the total length that
  // fails and not a single name.
  std::string pastMax = dir.path();
  while (pastMax.size() <= PATH_MAX) pastMax += "/" + std::string(200, 'p');
  const std::string size = ", size = 4097";
  {
    CaptureLog log;
    EXPECT_EQ(service.WriteFile(longest, buffer, nullptr, data.size()), 0);
    EXPECT_EQ(ReadFile(longest), data);
    EXPECT_EQ(service.WriteFileAppend(longest, -1, Bytes(data), 1), 0);
    EXPECT_TRUE(service.FileExists(longest));
    EXPECT_EQ(service.FileSize(longest), data.size() + 1);
    EXPECT_FALSE(service.CreateDirectories(longest + "/"));  // A file, not a directory.
    // Only the last call logs: the write, append and queries before it add no line. The logged
    // path has lost its trailing slash.
    EXPECT_THAT(log.Lines(),
                ElementsAre("E CreateDirectories: Could not create directory " + longest));
    log.Clear();
    EXPECT_EQ(service.RemoveFile(longest), 0);
    EXPECT_EQ(ReadFile(longest), "<missing>");
    EXPECT_THAT(log.Lines(), ElementsAre("I RemoveFile: begin remove file[" + longest + "]"));
  }
  for (const std::string* path : {&tooLong, &pastMax}) {
    SCOPED_TRACE(path->size());
    CaptureLog log;
    const int fds = CountOpenFds();
    EXPECT_EQ(service.WriteFile(*path, buffer, Bytes(data), data.size()), -1);
    EXPECT_EQ(service.WriteFileAppend(*path, -1, Bytes(data), data.size()), -1);
    // A name too long to exist counts as already gone: the result is 0 with a warning, unlike a
    // denied removal, which returns -1.
    EXPECT_EQ(service.RemoveFile(*path), 0);
    EXPECT_FALSE(service.FileExists(*path));
    EXPECT_FALSE(service.DirectoryExists(*path));
    EXPECT_EQ(service.FileSize(*path), 0U);
    EXPECT_EQ(CountOpenFds(), fds);
    // -36 is -ENAMETOOLONG. The two existence checks and FileSize report false or 0 without
    // logging.
    EXPECT_THAT(
        log.Lines(),
        ElementsAre("E WriteFileUring: zelkor_open_sync failed, fd = -36, file = " + *path + size,
                    "E WriteFileStdio: fopen failed, file = " + *path,
                    "E WriteFileAppendStdio: fopen failed, file = " + *path,
                    "I RemoveFile: begin remove file[" + *path + "]",
                    "W RemoveFile: file[" + *path + "] not existed."));
  }
  {
    CaptureLog log;
    // Only the part before the last slash is treated as directories, so the error names tooLong
    // without "/f". The path over PATH_MAX is refused as a whole, with a different line.
    EXPECT_FALSE(service.CreateDirectories(tooLong + "/f"));
    EXPECT_FALSE(service.CreateDirectories(pastMax + "/f"));
    EXPECT_THAT(log.Lines(),
                ElementsAre("E CreateDirectories: Could not create directory " + tooLong,
                            "E CreateDirectories: Invalid path: " + pastMax + "/f"));
  }
  ::close(buffer);
}

TEST(Fault, SizeZeroAndNullAddrLeaveTheFileAsItWas) {
  ScratchDir dir;
  const std::string path = dir / "f";
  const std::string before = Pattern(10000);
  std::string data = Pattern(300);
  // One call that must return -1, log exactly the given line and leave the file alone. The lambdas
  // hold references to the test's locals, so a Case must not outlive the test.
  struct Case {
    const char* name;
    std::function<int(FileOperate&)> call;
    const char* line;
  };
  // A size of 0 is refused by WriteFile and WriteFileAppend themselves, a null address only
  // further down in the stdio functions, as the names in the lines show.
  const Case cases[] = {
      {"write of size 0", [&](FileOperate& s) { return s.WriteFile(path, -1, Bytes(data), 0); },
       "E WriteFile: size is 0"},
      {"append of size 0",
       [&](FileOperate& s) { return s.WriteFileAppend(path, -1, Bytes(data), 0); },
       "E WriteFileAppend: size is 0"},
      {"stdio write from null",
       [&](FileOperate& s) { return s.WriteFileStdio(path, nullptr, data.size()); },
       "E WriteFileStdio: addr is null"},
      {"append from null",
       [&](FileOperate& s) { return s.WriteFileAppend(path, -1, nullptr, data.size()); },
       "E WriteFileAppendStdio: addr is null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeFile(path, before);
    FileOperate& service = FileOperate::GetInstance();  // Ring set-up logs before the capture.
    CaptureLog log;
    EXPECT_EQ(c.call(service), -1);
    EXPECT_TRUE(ReadFile(path) == before);
    EXPECT_THAT(log.Lines(), ElementsAre(c.line));
  }
  // With the rings unusable (here: in a forked child), a write from null reaches no file.
  MakeFile(path, before);
  // The instance must exist before the fork so that the child inherits it. One first built in the
  // child would have rings of its own, and the null write could then succeed.
  FileOperate::GetInstance();
  EXPECT_CHILD([&]() -> std::string {
    Checks check;
    CaptureLog log;
    const int buffer = MakeMemfd(data);
    check.Equal(FileOperate::GetInstance().WriteFile(path, buffer, nullptr, data.size()), -1,
                "WriteFile");
    check.Equal(log.Lines(),
                std::vector<std::string>{"E WriteFileUring: uring init failed",
                                         "E WriteFileStdio: addr is null"},
                "lines");
    ::close(buffer);
    return check.text();
  });
  // The null address has to be refused before the file is opened for writing, since that open
  // would already have emptied it.
  EXPECT_TRUE(ReadFile(path) == before);
}

}  // namespace
