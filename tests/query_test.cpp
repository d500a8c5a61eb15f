// Path and descriptor queries.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "file_operate/FileOperate.h"
#include "support/capture_log.h"
#include "support/scratch_dir.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Checks the path queries and the descriptor query GetFileSize against real entries in a scratch
// directory. In the table test a lambda makes one kind of entry at a path in a new directory, then
// the three path queries are compared with the row. The second test passes open descriptors, and
// closes one of them to get the failure. Both capture the log, so a query that answers correctly
// but writes an unexpected line still fails.
struct QueryCase {
  const char* name;
  std::function<void(const ScratchDir&, const std::string& path)> make;
  bool isDirectory;
  bool exists;
  // Expected FileSize, which is 0 for a directory or a missing path as well as for an empty file.
  size_t size;
};

TEST(Query, AnswersFromStatFollowingLinks) {
  const QueryCase cases[] = {
      {"file", [](const ScratchDir&, const std::string& p) { MakeFile(p, "abc"); }, false, true, 3},
      {"empty file", [](const ScratchDir&, const std::string& p) { MakeFile(p, ""); }, false, true,
       0},
      {"directory", [](const ScratchDir&, const std::string& p) { ::mkdir(p.c_str(), 0700); }, true,
       true, 0},
      {"missing", [](const ScratchDir&, const std::string&) {}, false, false, 0},
      {"link to a directory",
       [](const ScratchDir& d, const std::string& p) { ::symlink(d.path().c_str(), p.c_str()); },
       true, true, 0},
      {"link to a file",
       [](const ScratchDir& d, const std::string& p) {
         // Five bytes, so a size of 5 shows that the link was followed; the link's own size would
         // be the length of the target path.
         MakeFile(d / "t", "12345");
         ::symlink((d / "t").c_str(), p.c_str());
       },
       false, true, 5},
      {"dangling link",
       [](const ScratchDir& d, const std::string& p) { ::symlink((d / "no").c_str(), p.c_str()); },
       false, false, 0},
  };
  FileOperate& service = FileOperate::GetInstance();
  CaptureLog log;
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir / "q";
    c.make(dir, path);
    EXPECT_EQ(service.DirectoryExists(path), c.isDirectory);
    EXPECT_EQ(service.FileExists(path), c.exists);
    EXPECT_EQ(service.FileSize(path), c.size);
  }
  EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST(Query, GetFileSizeReadsTheOpenFileWhateverItsType) {
  ScratchDir dir;
  FileOperate& service = FileOperate::GetInstance();
  CaptureLog log;
  MakeFile(dir / "f", "abcd");
  MakeFile(dir / "empty", "");
  const int file = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
  const int empty = ::open((dir / "empty").c_str(), O_RDONLY | O_CLOEXEC);
  const int directory = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st {};
  ASSERT_EQ(::fstat(directory, &st), 0);

  EXPECT_EQ(service.GetFileSize(file), std::optional<int64_t>(4));
  EXPECT_EQ(service.GetFileSize(empty), std::optional<int64_t>(0));
  // A directory's st_size depends on the file system, so the expected value comes from fstat, not
  // from a constant.
  EXPECT_EQ(service.GetFileSize(directory), std::optional<int64_t>(st.st_size));
  EXPECT_THAT(log.Lines(), IsEmpty());
  ::close(file);
  // Nothing is opened between the close and this call, so the number is still free and fstat
  // fails.
  EXPECT_EQ(service.GetFileSize(file), std::nullopt);
  EXPECT_THAT(log.Lines(),
              ElementsAre("E GetFileSize: fstat(fd, &st) == -1 is true, return nullopt!"));
  ::close(empty);
  ::close(directory);
}

}  // namespace
