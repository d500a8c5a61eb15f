// Removals on real io_uring and real files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "file_operate/FileOperate.h"
#include "support/capture_log.h"
#include "support/child.h"
#include "support/ring_probe.h"
#include "support/scratch_dir.h"

using ::testing::ElementsAreArray;

namespace {

// Removes real files, directories and links through the service and checks the return value, what
// is left on disk and, where it matters, the log and the number of open descriptors. Presence is
// tested with lstat, so a link counts by itself even when its target is missing. Each table row
// makes its entry before the descriptor count and the log capture begin, so that only the removal
// is measured. The other tests cover a path behind a locked directory and the standard I/O back
// end called directly.
bool Present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

struct RemoveCase {
  const char* name;
  std::function<void(const ScratchDir&, const std::string& path)> make;
  int result;
  // Kept apart from the result because 0 does not prove removal: the dangling link row returns 0
  // and the link stays.
  bool gone;
  // The lines after "begin remove file[...]"; "{P}" stands for the path.
  std::vector<std::string> lines;
};

TEST(RemoveFile, RemovesWhatExistsAndReportsTheRest) {
  SKIP_WITHOUT_RINGS();
  const RemoveCase cases[] = {
      {"file", [](const ScratchDir&, const std::string& p) { MakeFile(p, "data"); }, 0, true, {}},
      {"empty file",
       [](const ScratchDir&, const std::string& p) { MakeFile(p, ""); },
       0,
       true,
       {"E RemoveFileUring: file size is error"}},
      {"empty directory",
       [](const ScratchDir&, const std::string& p) { ::mkdir(p.c_str(), 0700); },
       0,
       true,
       {"E RemoveFileUring: file size is error"}},
      {"non-empty directory",
       [](const ScratchDir&, const std::string& p) {
         ::mkdir(p.c_str(), 0700);
         // One entry inside makes remove(3) fail with ENOTEMPTY after the ring path has given up,
         // hence two error lines and a result of -1.
         MakeFile(p + "/inner", "x");
       },
       -1,
       false,
       {"E RemoveFileUring: file size is error",
        "E RemoveFile: remove failed, errno = " + std::to_string(ENOTEMPTY) + " (" +
            std::strerror(ENOTEMPTY) + "), file = {P}"}},
      {"missing path",
       [](const ScratchDir&, const std::string&) {},
       0,
       true,
       {"W RemoveFile: file[{P}] not existed."}},
      {"dangling link",
       [](const ScratchDir& d, const std::string& p) {
         ::symlink((d / "nowhere").c_str(), p.c_str());
       },
       0,
       false,
       {"W RemoveFile: file[{P}] not existed."}},
      {"link to a file",
       [](const ScratchDir& d, const std::string& p) {
         // With 4 bytes behind the link the row expects no size error, unlike the empty file row.
         MakeFile(d / "target", "kept");
         ::symlink((d / "target").c_str(), p.c_str());
       },
       0,
       true,
       {}},
  };
  FileOperate& service = FileOperate::GetInstance();
  for (const RemoveCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir / "victim";
    c.make(dir, path);
    // A descriptor left open by the ring path or by the fallback would make the count after the
    // call higher.
    const int fdsBefore = CountOpenFds();
    CaptureLog log;

    EXPECT_EQ(service.RemoveFile(path), c.result);
    EXPECT_EQ(!Present(path), c.gone);
    std::vector<std::string> lines = {"I RemoveFile: begin remove file[" + path + "]"};
    for (std::string line : c.lines) {
      const size_t at = line.find("{P}");
      if (at != std::string::npos) {
        line.replace(at, 3, path);
      }
      lines.push_back(line);
    }
    EXPECT_THAT(log.Lines(), ElementsAreArray(lines));
    EXPECT_EQ(CountOpenFds(), fdsBefore);
    if (Present(dir / "target")) {
      EXPECT_EQ(ReadFile(dir / "target"), "kept");
    }
  }
}

TEST(RemoveFile, PathThatStatCannotReachCountsAsMissing) {
  ScratchDir dir;
  // Lets the unprivileged child pass through the scratch directory, so that only "locked" stops
  // it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  ASSERT_EQ(::mkdir((dir / "locked").c_str(), 0777), 0);
  const std::string path = dir / "locked/f";
  MakeFile(path, "data");
  ASSERT_EQ(::chmod((dir / "locked").c_str(), 0666), 0);  // No search permission.
  // Root passes directory permission checks, so the call is made without privileges; there stat
  // fails with EACCES although the file exists.
  EXPECT_TRUE(InUnprivilegedChild([&] {
    FileOperate& service = FileOperate::GetInstance();  // Any ring set-up line comes before.
    CaptureLog log;
    const int ret = service.RemoveFile(path);
    return ret == 0 &&
           log.Lines() == std::vector<std::string>{"I RemoveFile: begin remove file[" + path + "]",
                                                   "W RemoveFile: file[" + path + "] not existed."};
  }));
  // Search permission must come back first, or lstat could fail for an ordinary user and the file
  // would look removed.
  ASSERT_EQ(::chmod((dir / "locked").c_str(), 0700), 0);
  EXPECT_TRUE(Present(path));
}

TEST(RemoveFile, StdioBackEndReturnsRemoveResult) {
  ScratchDir dir;
  FileOperate& service = FileOperate::GetInstance();
  MakeFile(dir / "f", "x");
  EXPECT_EQ(service.RemoveFileStdio(dir / "f"), 0);
  // The file is already gone, and the -1 of remove(3) is passed on, where RemoveFile gives 0 for a
  // missing path.
  EXPECT_EQ(service.RemoveFileStdio(dir / "f"), -1);
}

}  // namespace
