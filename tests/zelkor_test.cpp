// The ring file-I/O library against real files on real io_uring.
#include "zelkor/zelkor.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <liburing.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/ring_test.h"
#include "support/scratch_dir.h"

namespace {

// Drives the ring library's open, write, close and remove calls against real files and checks the
// outcome through plain system calls, so the library is not the judge of its own work. A case
// opens a path in dir_ on the inherited ring_, passes the descriptor to write, and ends with
// either a close, which keeps the file, or a remove, which takes both name and descriptor. Bytes
// to write travel in a second descriptor, usually a memfd, not in a pointer. Failures come back as
// negative errno values, so the tests compare return values and do not read errno.
class Zelkor : public RingTest {
 protected:
  // Writes `content` to `path` through the library, checking each step.
  void WriteThrough(const std::string& path, const std::string& content) {
    const int fd = zelkor_open_sync(&ring_, path.c_str(), content.size(), "w");
    // A fatal assertion leaves only this helper, not the test that called it, so the callers still
    // compare the file's content afterwards.
    ASSERT_GT(fd, 0);
    const int buffer = MakeMemfd(content);
    ASSERT_GE(buffer, 0);
    EXPECT_EQ(zelkor_write_sync(&ring_, fd, static_cast<uint32_t>(content.size()), buffer),
              static_cast<int32_t>(content.size()));
    EXPECT_EQ(zelkor_close_sync(&ring_, fd), 0);
    ::close(buffer);
  }

  ScratchDir dir_;
};

TEST_F(Zelkor, WriteCreatesWithUmaskedPermissionsAndTruncates) {
  // The umask belongs to the whole process, so it is put back before the first check that could
  // leave the test early.
  const mode_t old = ::umask(027);
  const std::string path = dir_ / "f";
  WriteThrough(path, "a much longer earlier content");
  // The second write is 5 bytes over 29: without truncation the last 24 bytes of the earlier
  // content would still follow it.
  WriteThrough(path, "short");
  ::umask(old);
  EXPECT_EQ(ReadFile(path), "short");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // 0640 is what umask 027 leaves of 0666: the group loses write, others lose everything.
  EXPECT_EQ(st.st_mode & 0777, 0640U);
}

TEST_F(Zelkor, WriteMovesLargeBuffersWhole) {
  std::string content(3 * (1 << 20) + 7, '\0');
  for (size_t i = 0; i < content.size(); ++i) {
    // The first term alone repeats every 256 bytes, which would make all pages alike. The second
    // adds one per 4096 bytes: byte 0 is 0 and byte 4096 is 1, so a page written in its
    // neighbour's place shows.
    content[i] = static_cast<char>(i * 131 + i / 4096);
  }
  const std::string path = dir_ / "big";
  WriteThrough(path, content);
  EXPECT_EQ(ReadFile(path), content);
}

// The size that a caller passes to the open changes nothing: neither what a "w" descriptor
// takes nor what an "r" descriptor removes.
TEST_F(Zelkor, OpenIgnoresTheSize) {
  const std::string content = "eleven byte";
  const int buffer = MakeMemfd(content);
  ASSERT_GE(buffer, 0);
  // Zero, too small, beyond 32 bits, and the largest value, which would be -1 if taken as signed.
  for (const uint64_t size : {uint64_t{0}, uint64_t{1}, uint64_t{1} << 40, UINT64_MAX}) {
    SCOPED_TRACE("size " + std::to_string(size));
    const std::string path = dir_ / "f";
    const int w = zelkor_open_sync(&ring_, path.c_str(), size, "w");
    ASSERT_GT(w, 0);
    // The same buffer serves all four rounds, so each write has to deliver its 11 bytes again
    // whatever the earlier ones read.
    EXPECT_EQ(zelkor_write_sync(&ring_, w, static_cast<uint32_t>(content.size()), buffer),
              static_cast<int32_t>(content.size()));
    EXPECT_EQ(zelkor_close_sync(&ring_, w), 0);
    EXPECT_EQ(ReadFile(path), content);
    const int r = zelkor_open_sync(&ring_, path.c_str(), size, "r");
    ASSERT_GT(r, 0);
    // The next round's "w" open therefore has to create the file anew.
    EXPECT_EQ(zelkor_remove_sync(&ring_, r), 0);
    EXPECT_EQ(::access(path.c_str(), F_OK), -1);
  }
  ::close(buffer);
}

TEST_F(Zelkor, OpenAcceptsOnlyWriteAndReadModesAndIsCloseOnExec) {
  const std::string path = dir_ / "f";
  MakeFile(path, "x");
  struct Case {
    const char* mode;
    bool ok;
  };
  // "rw" and "w+" start with a valid letter, so a check of the first character alone would let
  // them through. The file exists, so a refusal can only be about the mode.
  for (const Case& c : {Case{"w", true}, Case{"r", true}, Case{"a", false}, Case{"rw", false},
                        Case{"w+", false}, Case{"", false}}) {
    SCOPED_TRACE(c.mode);
    const int fd = zelkor_open_sync(&ring_, path.c_str(), 1, c.mode);
    if (!c.ok) {
      EXPECT_EQ(fd, -EINVAL);
      continue;
    }
    ASSERT_GT(fd, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    const int accmode = ::fcntl(fd, F_GETFL) & O_ACCMODE;
    EXPECT_EQ(accmode, c.mode[0] == 'w' ? O_WRONLY : O_RDONLY);
    EXPECT_EQ(zelkor_close_sync(&ring_, fd), 0);
  }
  // Reading does not create a file, and writing does not create the directories above it.
  EXPECT_EQ(zelkor_open_sync(&ring_, (dir_ / "missing").c_str(), 1, "r"), -ENOENT);
  EXPECT_EQ(zelkor_open_sync(&ring_, (dir_ / "no/such/dir").c_str(), 1, "w"), -ENOENT);
}

TEST_F(Zelkor, NeverKeepsAStandardDescriptor) {
  // A host that closed some of 0-2: what the library opens or keeps (the descriptors it returns,
  // a pipe pair for a large write) goes to 3 or above, close-on-exec, and 0-2 stay free.
  const std::string path = dir_ / "f";
  MakeFile(dir_ / "r", "x");
  const std::string content = Pattern((2U << 20) + 1);
  const int buffer = MakeMemfd(content);
  // The child closes numbers from 0 to 2, so a buffer there would be lost before the write.
  ASSERT_GE(buffer, 3);
  for (const std::vector<int>& closed : {std::vector<int>{0}, {2}, {0, 1, 2}}) {
    SCOPED_TRACE(::testing::PrintToString(closed));
    EXPECT_CHILD([&]() -> std::string {
      std::vector<bool> before(1024);
      for (int fd = 0; fd < 1024; ++fd) {
        before[static_cast<size_t>(fd)] = ::fcntl(fd, F_GETFD) >= 0;
      }
      for (const int fd : closed) {
        ::close(fd);
        // Marked as free, so that anything the library puts at this number counts as new. With 0
        // closed, an open that returned 0 would otherwise pass for the descriptor that was there
        // before.
        before[static_cast<size_t>(fd)] = false;
      }
      const int w = zelkor_open_sync(&ring_, path.c_str(), content.size(), "w");
      const int r = zelkor_open_sync(&ring_, (dir_ / "r").c_str(), 1, "r");
      const auto count = static_cast<uint32_t>(content.size());
      const bool wrote =
          w > 0 && zelkor_write_sync(&ring_, w, count, buffer) == static_cast<int32_t>(count);
      std::string problems;
      // Scanned after the write and before the closes, so that both returned descriptors and
      // whatever the write keeps open are still there to be seen.
      for (int fd = 0; fd < 1024; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !before[static_cast<size_t>(fd)] &&
            (fd < 3 || (flags & FD_CLOEXEC) == 0)) {
          problems += " " + std::to_string(fd) + ((flags & FD_CLOEXEC) == 0 ? " (inherited)" : "");
        }
      }
      if (w < 3 || r < 3 || !wrote) {
        return "open gave " + std::to_string(w) + " and " + std::to_string(r) + ", write " +
               (wrote ? "whole" : "not whole");
      }
      const bool released = zelkor_close_sync(&ring_, w) == 0 && zelkor_close_sync(&ring_, r) == 0;
      if (!problems.empty() || !released || ReadFile(path) != content) {
        return "descriptors:" + problems + (released ? "" : ", close failed");
      }
      return "";
    });
  }
  ::close(buffer);
}

TEST_F(Zelkor, WriteFromShortOrBadBufferIsShortOrNegative) {
  const std::string path = dir_ / "f";
  const int fd = zelkor_open_sync(&ring_, path.c_str(), 100, "w");
  ASSERT_GT(fd, 0);
  const int shortBuffer = MakeMemfd("0123456789");
  // 100 bytes are asked for and the buffer holds 10: the end of the buffer gives a short count,
  // not an error.
  EXPECT_EQ(zelkor_write_sync(&ring_, fd, 100, shortBuffer), 10);
  EXPECT_EQ(zelkor_write_sync(&ring_, fd, 0, shortBuffer), 0);
  ::close(shortBuffer);
  // Nothing has been opened since the close, so the number is still free and names no file.
  EXPECT_EQ(zelkor_write_sync(&ring_, fd, 100, shortBuffer), -EBADF);
  const int writeOnly = ::open((dir_ / "w").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  // This buffer is open, but not for reading, which gives the same error as a closed one.
  EXPECT_EQ(zelkor_write_sync(&ring_, fd, 100, writeOnly), -EBADF);
  ::close(writeOnly);
  EXPECT_EQ(zelkor_close_sync(&ring_, fd), 0);
  // Only the first write left anything: the empty one and the two refused ones added no bytes.
  EXPECT_EQ(ReadFile(path), "0123456789");
}

TEST_F(Zelkor, WriteReadsBuffersThatCannotBeMapped) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const std::string content = "from a pipe";
  ASSERT_EQ(::write(fds[1], content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fds[1]);
  const std::string path = dir_ / "f";
  const int fd = zelkor_open_sync(&ring_, path.c_str(), content.size(), "w");
  ASSERT_GT(fd, 0);
  // The pipe's write end is already closed, so a request for 100 bytes meets the end after 11
  // instead of waiting for more.
  EXPECT_EQ(zelkor_write_sync(&ring_, fd, 100, fds[0]), static_cast<int32_t>(content.size()));
  EXPECT_EQ(zelkor_close_sync(&ring_, fd), 0);
  ::close(fds[0]);
  EXPECT_EQ(ReadFile(path), content);
}

TEST_F(Zelkor, DescriptorMovesBetweenRings) {
  io_uring other{};
  // A queue of one entry: the write has to get by with a single submission slot.
  ASSERT_EQ(io_uring_queue_init(1, &other, 0), 0);
  const std::string path = dir_ / "f";
  const int fd = zelkor_open_sync(&ring_, path.c_str(), 3, "w");
  ASSERT_GT(fd, 0);
  const int buffer = MakeMemfd("abc");
  // The descriptor was opened through ring_ and is closed through it again, so neither the write
  // nor the close may depend on which ring was used before.
  EXPECT_EQ(zelkor_write_sync(&other, fd, 3, buffer), 3);
  EXPECT_EQ(zelkor_close_sync(&ring_, fd), 0);
  ::close(buffer);
  io_uring_queue_exit(&other);
  EXPECT_EQ(ReadFile(path), "abc");
}

TEST_F(Zelkor, RemoveUnlinksTheOpenedNameAndReleasesTheDescriptor) {
  const std::string file = dir_ / "file";
  const std::string target = dir_ / "target";
  const std::string link = dir_ / "link";
  MakeFile(file, "data");
  MakeFile(target, "kept");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // Counted before the first open, so the final comparison shows a descriptor that any of the
  // three removals left behind.
  const int before = CountOpenFds();

  const std::string directory = dir_ / "empty";
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);

  // A regular file, a symbolic link and an empty directory: the link must go without its target,
  // and a directory needs a different kind of unlink than a file.
  for (const std::string& path : {file, link, directory}) {
    SCOPED_TRACE(path);
    const int fd = zelkor_open_sync(&ring_, path.c_str(), 4, "r");
    ASSERT_GT(fd, 0);
    EXPECT_EQ(zelkor_remove_sync(&ring_, fd), 0);
    struct stat st {};
    // lstat does not follow links, so a link left behind would be found itself, whatever became of
    // its target.
    EXPECT_EQ(::lstat(path.c_str(), &st), -1);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  }
  EXPECT_EQ(ReadFile(target), "kept");
  EXPECT_EQ(CountOpenFds(), before);
}

TEST_F(Zelkor, ClosedDescriptorHasNoNameToRemoveAnyMore) {
  const std::string path = dir_ / "f";
  const int fd = zelkor_open_sync(&ring_, path.c_str(), 4, "w");
  ASSERT_GT(fd, 0);
  ASSERT_EQ(zelkor_close_sync(&ring_, fd), 0);
  // The number may belong to anything now (here: nothing), never to the file closed before.
  EXPECT_EQ(zelkor_remove_sync(&ring_, fd), -EBADF);
  // The "w" open created the file and nothing was written, so empty content means that it is still
  // there; a missing file reads as "<missing>".
  EXPECT_EQ(ReadFile(path), "");
}

TEST_F(Zelkor, RemoveOfAGoneNameIsRefusedAndLeavesTheDescriptorToItsCaller) {
  const std::string path = dir_ / "f";
  MakeFile(path, "data");
  const int fd = zelkor_open_sync(&ring_, path.c_str(), 4, "r");
  ASSERT_GT(fd, 0);
  // Unlinked behind the library's back: the descriptor stays open, but its name no longer leads to
  // the file.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_EQ(zelkor_remove_sync(&ring_, fd), -EBADF);
  // A close that succeeds shows that the refused removal did not release the descriptor.
  EXPECT_EQ(zelkor_close_sync(&ring_, fd), 0);
  // A number that the library never opened is refused with the same error as one whose name is
  // gone.
  EXPECT_EQ(zelkor_remove_sync(&ring_, 12345), -EBADF);
}

}  // namespace
