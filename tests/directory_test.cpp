// CreateDirectories on real directories.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "file_operate/FileOperate.h"
#include "support/capture_log.h"
#include "support/child.h"
#include "support/scratch_dir.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

// Calls CreateDirectories on real scratch directories and checks its result, what exists on disk
// afterwards and the exact log lines. A table covers the path forms; separate tests cover
// permissions, relative paths, racing threads, the length cap and stack use. Tests that compare
// log lines get the service before they start capturing, because ring set-up may log. The checks
// on disk use lstat, so a symbolic link to a directory does not pass for a directory.
bool IsDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True for a name of whatever kind, even a dangling symbolic link, because lstat does not follow
// the last component.
bool Present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// "{D}" in a case stands for the scratch directory.
std::string In(const ScratchDir& dir, std::string text) {
  // The search resumes at the start of the inserted path, so the scratch path must not contain
  // "{D}" itself.
  for (size_t at = text.find("{D}"); at != std::string::npos; at = text.find("{D}", at)) {
    text.replace(at, 3, dir.path());
  }
  return text;
}

struct DirectoryCase {
  const char* name;
  // Prepares the scratch directory before the log capture starts.
  std::function<void(const ScratchDir&)> make;
  std::string path;
  bool result;
  std::vector<std::string> made;    // Directories that exist afterwards.
  std::vector<std::string> absent;  // Names that do not exist afterwards.
  // Expected log lines in order; an empty list means that the call must log nothing.
  std::vector<std::string> lines;
};

TEST(CreateDirectories, MakesTheDirectoryPartOfAPath) {
  const auto nothing = [](const ScratchDir&) {};
  const DirectoryCase cases[] = {
      {"trailing slash makes the last directory",
       nothing,
       "{D}/a/b/c/",
       true,
       {"{D}/a", "{D}/a/b", "{D}/a/b/c"},
       {},
       {}},
      {"file name is not made", nothing, "{D}/a/b/f.raw", true, {"{D}/a/b"}, {"{D}/a/b/f.raw"}, {}},
      {"directory part exists", nothing, "{D}/f.raw", true, {"{D}"}, {"{D}/f.raw"}, {}},
      {"doubled slash after a missing directory",
       nothing,
       "{D}/a//b/f",
       true,
       {"{D}/a", "{D}/a/b"},
       {"{D}/a/b/f"},
       {}},
      {"component is a regular file",
       [](const ScratchDir& d) { MakeFile(d / "file", "x"); },
       "{D}/file/sub/f",
       false,
       {},
       {"{D}/file/sub"},
       {"E CreateDirectories: Could not create directory {D}/file"}},
      {"regular file followed by a slash",
       [](const ScratchDir& d) { MakeFile(d / "file", "x"); },
       "{D}/file/",
       false,
       {},
       {},
       {"E CreateDirectories: Could not create directory {D}/file"}},
      {"no slash",
       nothing,
       "name.raw",
       false,
       {},
       {"name.raw"},
       {"E CreateDirectories: Invalid path: name.raw"}},
      {"directly under the root", nothing, "/f", true, {}, {}, {}},
      {"the root", nothing, "/", true, {}, {}, {}},
  };
  FileOperate& service = FileOperate::GetInstance();
  for (const DirectoryCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    c.make(dir);
    CaptureLog log;
    EXPECT_EQ(service.CreateDirectories(In(dir, c.path)), c.result);
    for (const std::string& made : c.made) {
      EXPECT_TRUE(IsDir(In(dir, made))) << made;
    }
    for (const std::string& absent : c.absent) {
      EXPECT_FALSE(Present(In(dir, absent))) << absent;
    }
    // The expected lines hold "{D}" too, and the scratch path differs from case to case, so they
    // are expanded here.
    std::vector<std::string> lines;
    for (const std::string& line : c.lines) {
      lines.push_back(In(dir, line));
    }
    EXPECT_THAT(log.Lines(), ElementsAreArray(lines));
  }
}

TEST(CreateDirectories, MakesPrivateDirectories) {
  ScratchDir dir;
  // With the umask cleared, the mode on disk is the one the code asked for. Under a umask of 077
  // even a request for 0777 would come out as 0700 and pass.
  const mode_t old = ::umask(0);
  EXPECT_TRUE(FileOperate::GetInstance().CreateDirectories(dir / "a/b/"));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a/b").c_str(), &st), 0);
  // The mask drops the file type and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0700U);
}

TEST(CreateDirectories, MakesAMissingDirectoryUnderTheRoot) {
  // The process id keeps test processes that run at the same time on one host from sharing a name.
  const std::string top = "/file_operate_test_" + std::to_string(::getpid());
  FileOperate& service = FileOperate::GetInstance();  // Any ring set-up line comes before.
  CaptureLog log;
  const bool made = service.CreateDirectories(top + "/f");
  // Skips only if the call failed and the root is not writable; a failure under a writable root
  // still fails the test.
  if (!made && ::access("/", W_OK) != 0) {
    GTEST_SKIP() << "the root is not writable here";
  }
  EXPECT_TRUE(made);
  EXPECT_TRUE(IsDir(top));
  EXPECT_THAT(log.Lines(), IsEmpty());
  ::rmdir(top.c_str());
}

TEST(CreateDirectories, RelativeChainNeedsAnExistingFirstComponent) {
  const std::string first = "file_operate_missing_" + std::to_string(::getpid());
  FileOperate& service = FileOperate::GetInstance();
  CaptureLog log;
  EXPECT_FALSE(service.CreateDirectories(first + "/b/f"));
  EXPECT_FALSE(Present(first));
  // The line names the first component, not the path passed in: once the chain is cut back to a
  // name without a slash, there is no parent left to start from.
  EXPECT_THAT(log.Lines(), ElementsAre("E CreateDirectories: Invalid path: " + first));
}

TEST(CreateDirectories, ManyThreadsMakingOneChainAllSucceed) {
  ScratchDir dir;
  std::string path = dir.path();
  // Builds /d0/d1/.../d23, which gives the threads 24 levels at which one may find a directory
  // that another has just made. That must count as success and log nothing.
  for (int i = 0; i < 24; ++i) {
    path += "/d" + std::to_string(i);
  }
  path += "/f.raw";
  FileOperate::GetInstance();  // Any ring set-up line comes before the capture.
  CaptureLog log;
  constexpr int kThreads = 16;
  std::atomic<int> ready{0};
  std::atomic<int> succeeded{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      ++ready;
      // Spins until all the threads have started, so that they work on the same levels together.
      while (ready < kThreads) {
      }
      if (FileOperate::GetInstance().CreateDirectories(path)) {
        ++succeeded;
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(succeeded, kThreads);
  EXPECT_TRUE(IsDir(path.substr(0, path.rfind('/'))));
  EXPECT_THAT(log.Lines(), IsEmpty());
}

// Counts the dispatched calls, to show what a call did before it answered.
class CountingFileOperate : public FileOperate {
 public:
  bool DirectoryExists(const std::string& path) override {
    ++asked;
    // Passes the question on to the real check, so that counting does not change the outcome.
    return FileOperate::DirectoryExists(path);
  }
  int asked = 0;
};

TEST(CreateDirectories, PathOfPathMaxBytesOrMoreFailsAtOnce) {
  ScratchDir dir;
  const std::string base = dir / "";
  // The first path is exactly PATH_MAX bytes long, the smallest length refused. The others go over
  // it with repeated slashes or with a chain of "d/" that reaches 1 MiB, or 524288 levels.
  const std::string cases[] = {
      base + std::string(PATH_MAX - base.size(), 'n'),
      base + "a/" + std::string(PATH_MAX, '/') + "f",
      std::string(100000, '/'),
      base +
          [] {
            std::string chain;
            while (chain.size() < (1u << 20)) chain += "d/";
            return chain;
          }(),
  };
  for (const std::string& path : cases) {
    SCOPED_TRACE(path.size());
    CountingFileOperate service;
    CaptureLog log;
    EXPECT_FALSE(service.CreateDirectories(path));
    // No directory was even looked up, so the refusal comes from the length and not from a failed
    // lookup or mkdir.
    EXPECT_EQ(service.asked, 0);
    EXPECT_FALSE(Present(dir / "a"));
    EXPECT_FALSE(Present(dir / "d"));
    EXPECT_THAT(log.Lines(), ElementsAre("E CreateDirectories: Invalid path: " + path));
  }
}

// Runs `body` on a thread of its own with a stack of `bytes`.
void OnSmallStack(size_t bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  // A failed ASSERT here leaves only this helper. The caller's flag then stays false, and its own
  // check fails.
  ASSERT_EQ(::pthread_attr_init(&attr), 0);
  ASSERT_EQ(::pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  // pthread_create takes a plain function pointer, which a lambda without captures converts to.
  // The body travels as the argument and outlives the thread because of the join below.
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(::pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)), 0);
  ::pthread_join(thread, nullptr);
  ::pthread_attr_destroy(&attr);
}

TEST(CreateDirectories, LongestChainsFitASmallThreadStack) {
  ScratchDir dir;
  // The deepest chains that the length cap lets through: one level per '/', made or not.
  std::string slashes = dir / "x";
  // PATH_MAX - 2 bytes plus the "f" make PATH_MAX - 1, the longest length accepted.
  slashes.resize(PATH_MAX - 2, '/');
  slashes += "f";
  std::string components = dir.path();
  while (components.size() + 2 < PATH_MAX - 2) components += "/c";
  // The loop stops at PATH_MAX - 4 or PATH_MAX - 3 bytes, depending on whether the scratch path's
  // length is even or odd. These two bytes bring it to PATH_MAX - 2 or PATH_MAX - 1, still under
  // the cap.
  components += "/f";
  // Sanitizers make every frame larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr size_t kStack = 4u << 20;
#else
  constexpr size_t kStack = 1u << 20;
#endif
  for (const std::string* path : {&slashes, &components}) {
    SCOPED_TRACE(path->size());
    FileOperate& service = FileOperate::GetInstance();  // Ring set-up logs before the capture.
    CaptureLog log;
    bool made = false;
    OnSmallStack(kStack, [&] { made = service.CreateDirectories(*path); });
    EXPECT_TRUE(made);
    EXPECT_TRUE(IsDir(path->substr(0, path->rfind('/'))));
    EXPECT_THAT(log.Lines(), IsEmpty());
  }
}

TEST(CreateDirectories, UnwritableParentFailsWithOneLine) {
  ScratchDir dir;
  // The child runs as another user and needs access to the scratch directory to reach the names
  // below it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  ASSERT_EQ(::mkdir((dir / "a").c_str(), 0777), 0);
  // mkdir's mode is cut by the umask, for example 0777 to 0755 under 022, so chmod sets the write
  // bit for others.
  ASSERT_EQ(::chmod((dir / "a").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir((dir / "ro").c_str(), 0555), 0);
  // As "nobody": a chain under a writable directory is made, one under a read-only directory
  // fails at its first mkdir, and the outer levels add no line.
  EXPECT_TRUE(InUnprivilegedChild([&] {
    FileOperate& service = FileOperate::GetInstance();
    CaptureLog log;
    const bool made = service.CreateDirectories(dir / "a/b/x/");
    const bool failed = !service.CreateDirectories(dir / "ro/c/d/f");
    const std::vector<std::string> lines = log.Lines();
    return made && failed && lines.size() == 1 &&
           lines[0] == "E CreateDirectories: Could not create directory " + (dir / "ro/c");
  }));
  // The child worked on the same file system, so the parent can check what it left behind.
  EXPECT_TRUE(IsDir(dir / "a/b/x"));
  EXPECT_FALSE(Present(dir / "ro/c"));
}

}  // namespace
