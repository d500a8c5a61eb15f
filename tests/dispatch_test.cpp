// A derived class that replaces a query changes the operations that ask it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "file_operate/FileOperate.h"
#include "support/capture_log.h"
#include "support/ring_probe.h"
#include "support/scratch_dir.h"

using ::testing::ElementsAre;

namespace {

// Replaces one query at a time with a fixed answer that contradicts the disk, then runs an
// operation that relies on it. The result, the log and the real files together show that the
// operation went by the replaced answer.
class EverythingIsADirectory : public FileOperate {
 public:
  bool DirectoryExists(const std::string& /*path*/) override { return true; }
};

class NothingExists : public FileOperate {
 public:
  bool FileExists(const std::string& /*path*/) override { return false; }
};

class EverythingIsEmpty : public FileOperate {
 public:
  size_t FileSize(const std::string& /*path*/) override { return 0; }
};

TEST(Dispatch, CreateDirectoriesAsksTheReplacedDirectoryExists) {
  ScratchDir dir;
  EverythingIsADirectory service;
  EXPECT_TRUE(service.CreateDirectories(dir / "a/b/f"));
  struct stat st {};
  // Asks the kernel directly: the call reported success, yet made nothing, because each level was
  // said to exist.
  EXPECT_NE(::stat((dir / "a").c_str(), &st), 0);
}

TEST(Dispatch, RemoveFileAsksTheReplacedFileExists) {
  ScratchDir dir;
  MakeFile(dir / "f", "data");
  NothingExists service;
  CaptureLog log;
  EXPECT_EQ(service.RemoveFile(dir / "f"), 0);
  // The file is still there, so the replaced answer stopped the removal, and a file said to be
  // missing counts as success.
  EXPECT_EQ(ReadFile(dir / "f"), "data");
  EXPECT_THAT(log.Lines(), ElementsAre("I RemoveFile: begin remove file[" + (dir / "f") + "]",
                                       "W RemoveFile: file[" + (dir / "f") + "] not existed."));
}

TEST(Dispatch, RemoveFileUringAsksTheReplacedFileSize) {
  // The expected error line comes from the ring path, which needs working rings.
  SKIP_WITHOUT_RINGS();
  ScratchDir dir;
  MakeFile(dir / "f", "data");
  EverythingIsEmpty service;
  CaptureLog log;
  EXPECT_EQ(service.RemoveFile(dir / "f"), 0);
  // The ring path refuses a size of 0, but RemoveFile still returns 0 and the file is gone, so
  // that refusal does not end the removal.
  EXPECT_EQ(ReadFile(dir / "f"), "<missing>");
  EXPECT_THAT(log.Lines(), ElementsAre("I RemoveFile: begin remove file[" + (dir / "f") + "]",
                                       "E RemoveFileUring: file size is error"));
}

}  // namespace
