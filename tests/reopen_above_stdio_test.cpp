// A descriptor that lands on one of 0-2 that the host has closed, shown deterministically: this
// program defines open(2) and openat(2) itself, so that the opens of the library linked into it
// (standard I/O's, and the ring library's where its steps are the system calls) come here first.
// Each makes the system call through syscall(2) and, when the descriptor is 2, writes a line to it
// at once, as another thread of the host logging to standard error at that moment would. A
// truncating open that lands there must be closed and made again (which truncates the line away),
// not moved (which would keep the line in the file); an append, which cannot truncate, must be
// made while placeholders hold the free descriptors, so that it never lands there at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <liburing.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ring_submissions.h"
#include "support/capture_log.h"
#include "support/checks.h"
#include "support/child.h"
#include "support/fresh_service.h"
#include "support/ring_probe.h"
#include "support/scratch_dir.h"
#include "zelkor/steps.h"
#include "zelkor/zelkor.h"

namespace {

constexpr char kLine[] = "a line for standard error\n";

struct Opened {
  std::string path;
  int fd;
};

std::mutex g_opensMutex;

// Every open made through the definitions below, in order. Never destroyed: opens may come
// during exit.
std::vector<Opened>& Opens() {
  static auto* opens = new std::vector<Opened>;
  return *opens;
}

int OpenAndWriteALineOnTwo(int dirfd, const char* path, int flags, mode_t mode) {
  const int fd = static_cast<int>(::syscall(SYS_openat, dirfd, path, flags, mode));
  const int savedErrno = errno;
  if (fd == STDERR_FILENO) {
    const ssize_t written = ::write(fd, kLine, sizeof(kLine) - 1);  // Fails where read-only.
    (void)written;
  }
  {
    const std::lock_guard<std::mutex> lock(g_opensMutex);
    Opens().push_back(Opened{path != nullptr ? path : "", fd});
  }
  errno = savedErrno;
  return fd;
}

mode_t ModeOf(int flags, va_list args) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE
             ? static_cast<mode_t>(va_arg(args, int))
             : 0;
}

}  // namespace

extern "C" {

int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  return OpenAndWriteALineOnTwo(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  return OpenAndWriteALineOnTwo(dirfd, path, flags, mode);
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  return OpenAndWriteALineOnTwo(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  return OpenAndWriteALineOnTwo(AT_FDCWD, path, flags, mode);
}

}  // extern "C"

namespace {

// Where each open of `path` landed, in order: "2" for descriptor 2, "above" for 3 or higher.
std::string OpensOf(const std::string& path) {
  const std::lock_guard<std::mutex> lock(g_opensMutex);
  std::string seen;
  for (const Opened& o : Opens()) {
    if (o.path == path) {
      seen += seen.empty() ? "" : " ";
      seen += o.fd >= 3 ? "above" : std::to_string(o.fd);
    }
  }
  return seen.empty() ? "none" : seen;
}

long SqTail(const io_uring& ring) { return ReadSqCounters(ring.ring_fd).tail; }

// What one case needs, made while descriptor 2 is still open.
struct Host {
  io_uring& ring;
  FileOperate& service;
  std::string& data;
  int buffer;
};

struct Case {
  const char* name;
  // Runs the call with descriptor 2 closed; returns what went wrong, or "".
  std::function<std::string(Host& host, const std::string& path)> run;
  std::string opens;    // where the opens of the path landed
  std::string content;  // the file afterwards
};

// Each case in a child of its own, where no descriptor of 0-2 has been seen free yet: the first
// open of the library that finds 2 free lands there.
TEST(ReopenAboveStdio, OpenThatLandsOnTwoIsMadeAgainAndAnAppendNeverLandsThere) {
  SKIP_WITHOUT_RINGS();
  const std::string data = Pattern(5000);
  const std::string before = "before\n";
  // On the build that puts the steps on the ring, the ring library's open is a submission, which
  // no definition here sees, and no line can be written at the moment it lands on 2: there its
  // case shows only that it was made twice (two submissions of the open) and that the file is
  // exact, and the truncating open of standard I/O shows the line truncated away.
  const bool ringOpens = zelkor::RingStepsBuilt();
  const Case cases[] = {
      {"zelkor_open_sync w, then the write",
       [](Host& h, const std::string& path) -> std::string {
         const long tail = SqTail(h.ring);
         const int fd = zelkor_open_sync(&h.ring, path.c_str(), h.data.size(), "w");
         const long opens = SqTail(h.ring) - tail;
         if (fd < 3) {
           return "open w gave " + std::to_string(fd);
         }
         if (opens != (zelkor::RingStepsBuilt() ? 2 : 0)) {
           return "open w submitted " + std::to_string(opens);
         }
         const auto count = static_cast<uint32_t>(h.data.size());
         const int32_t wrote = zelkor_write_sync(&h.ring, fd, count, h.buffer);
         const int32_t closed = zelkor_close_sync(&h.ring, fd);
         return wrote == static_cast<int32_t>(count) && closed == 0 ? "" : "write or close failed";
       },
       ringOpens ? "none" : "2 above", data},
      {"WriteFileStdio",
       [](Host& h, const std::string& path) -> std::string {
         return h.service.WriteFileStdio(path, Bytes(h.data), h.data.size()) == 0
                    ? ""
                    : "WriteFileStdio failed";
       },
       "2 above", data},
      {"WriteFileAppend onto a file",
       [](Host& h, const std::string& path) -> std::string {
         return h.service.WriteFileAppend(path, -1, Bytes(h.data), h.data.size()) == 0
                    ? ""
                    : "WriteFileAppend failed";
       },
       "above", before + data},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir / "f";
    MakeFile(path, before);
    EXPECT_CHILD([&]() -> std::string {
      Checks check;
      io_uring ring{};
      if (io_uring_queue_init(1, &ring, 0) < 0) {
        return "ring set-up failed";
      }
      FreshFileOperate service;
      std::string bytes = data;
      Host host{ring, service, bytes, MakeMemfd(data)};
      CaptureLog log;
      {
        const std::lock_guard<std::mutex> lock(g_opensMutex);
        Opens().clear();
      }
      ::close(STDERR_FILENO);
      check.Equal(c.run(host, path), std::string(), "the call");
      check.Equal(OpensOf(path), c.opens, "where the opens landed");
      check.True(ReadFile(path) == c.content,
                 ReadFile(path).find(kLine) != std::string::npos
                     ? "the line written to descriptor 2 is in the file"
                     : "the file is not exact");
      check.True(::fcntl(STDERR_FILENO, F_GETFD) == -1, "descriptor 2 stays free");
      check.Equal(log.Lines(), std::vector<std::string>{}, "lines");
      ::close(host.buffer);
      io_uring_queue_exit(&ring);
      return check.text();
    });
  }
}

}  // namespace
