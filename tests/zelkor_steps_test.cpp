// The steps of the ring library on the real kernel: each step on the ring gives what its system
// call gives, submits exactly one request, survives signals and foreign completions, and leaves
// its ring usable after any failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <liburing.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ring_submissions.h"
#include "support/ring_test.h"
#include "support/scratch_dir.h"
#include "support/signal_storm.h"
#include "zelkor/step_forms.h"
#include "zelkor/steps.h"

namespace {

using Clock = std::chrono::steady_clock;

using zelkor::kDirectForms;
using zelkor::kRingForms;
using Forms = zelkor::StepForms;

// A step's result, with errno taken at once, as "-1 ENOENT" or the value.
std::string Result(long ret) {
  // The step runs as the argument of this call, so errno is still the step's here. It must be
  // saved before the string work below, because an allocation may change it.
  const int saved = errno;
  if (ret >= 0) {
    return std::to_string(ret);
  }
  // strerrorname_np gives null for a number it has no name for, and the number itself is printed
  // then. The temporary string behind c_str() lives until the end of the return expression, so it
  // is still valid when operator+ copies it.
  const char* name = ::strerrorname_np(saved);
  return std::string("-1 ") + (name != nullptr ? name : std::to_string(saved).c_str());
}

// Owns the descriptors of a case.
class Fds {
 public:
  Fds() = default;
  ~Fds() {
    for (const int fd : fds_) {
      ::close(fd);
    }
  }
  // A copy would close the same descriptors a second time, perhaps after their numbers had gone to
  // something else.
  Fds(const Fds&) = delete;
  Fds& operator=(const Fds&) = delete;
  // Passes its argument through, so it can wrap an open call directly. A failed call's -1 is not
  // stored and errno is left alone, which lets the caller still hand the value to Result.
  int Keep(int fd) {
    if (fd >= 0) {
      fds_.push_back(fd);
    }
    return fd;
  }
  // A pipe {read, write}, holding `content`.
  std::pair<int, int> Pipe(const std::string& content = "") {
    // Both ends are made without O_NONBLOCK, so a step on an empty pipe really waits unless its
    // own flags say otherwise. The content is written before anyone reads, so it has to fit in the
    // pipe's buffer or this call would block.
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      return {-1, -1};
    }
    Keep(p[0]);
    Keep(p[1]);
    if (!content.empty() && ::write(p[1], content.data(), content.size()) < 0) {
      return {-1, -1};
    }
    return {p[0], p[1]};
  }

 private:
  std::vector<int> fds_;
};

// What a pipe holds now, read out without waiting.
std::string Drain(int pipe) {
  int held = 0;
  // The byte count is asked first because a read of an empty pipe would wait for as long as a
  // writer is open, and the cases keep the write end open while they look.
  if (::ioctl(pipe, FIONREAD, &held) != 0 || held <= 0) {
    return "";
  }
  std::string s(static_cast<size_t>(held), '\0');
  // A mismatch becomes a visible marker in the case's text instead of passing as shorter content.
  return ::read(pipe, &s[0], s.size()) == held ? s : "<short read>";
}

// Puts the status flags and the descriptor flag into one string; they need two fcntl calls because
// F_GETFL does not report close-on-exec. A descriptor opened with kCreate gives
// "wronly,nonblock,cloexec", and one opened with O_PATH | O_CLOEXEC gives "path,cloexec".
std::string Flags(int fd) {
  const int status = ::fcntl(fd, F_GETFL);
  const int descriptor = ::fcntl(fd, F_GETFD);
  return std::string((status & O_ACCMODE) == O_WRONLY ? "wronly" : "") +
         ((status & O_PATH) != 0 ? "path" : "") + ((status & O_NONBLOCK) != 0 ? ",nonblock" : "") +
         ((descriptor & FD_CLOEXEC) != 0 ? ",cloexec" : "");
}

// On a pipe or socket lseek fails, so the cases that read from one show position=-1 for both
// forms.
off_t Position(int fd) { return ::lseek(fd, 0, SEEK_CUR); }

// O_NONBLOCK matters for the FIFO case: opening a FIFO for writing without a reader then fails at
// once instead of waiting for one.
constexpr int kCreate = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK;

// One scenario that is run once through the system calls and once through the ring. Its text must
// come out the same both times, so it may hold only what does not depend on the form, such as
// results, contents and offsets, and no descriptor numbers or scratch paths.
struct Case {
  const char* name;
  // Judged by the start of the text, so in a case of several steps it speaks of the first one
  // only. "splice out, then from the empty pipe without waiting" has false here although its third
  // splice fails.
  bool fails;       // the system call fails here
  // Compared with how far the kernel's submission tail moved during the run. Zero means that the
  // ring form must answer without using the ring at all, and a failure that the kernel reports
  // still counts as a submission.
  int submissions;  // requests that the ring form submits
  // Makes its files under `dir`, runs one step through `f` and tells what it saw.
  std::function<std::string(const Forms& f, io_uring* r, const ScratchDir& dir)> run;
};

std::string OpenCase(const Forms& f, io_uring* r, const std::string& path, int flags) {
  Fds fds;
  const int fd = fds.Keep(f.openAt(r, AT_FDCWD, path.c_str(), flags, 0666));
  // A successful open is shown as 1, since the descriptor's number could differ between the two
  // runs. On failure fd is -1 and errno is still the step's, because Keep does nothing with a
  // negative value.
  const std::string result = Result(fd < 0 ? fd : 1);
  struct stat st {};
  // Looks at the path and not at the descriptor, so that a failed open also shows what it left
  // behind. For a new file the mode is 0666 less the umask, which shows that the ring form applies
  // the umask too.
  const bool there = ::stat(path.c_str(), &st) == 0;
  return result + " flags=" + (fd >= 0 ? Flags(fd) : "-") +
         " size=" + (there ? std::to_string(st.st_size) : "none") +
         " mode=" + (there ? std::to_string(st.st_mode & 0777) : "none");
}

// Splices from a memfd into an empty pipe, with the input offset passed by pointer. The text shows
// that only the caller's offset moves and the file position does not: if all 5000 bytes asked for
// at 100 are moved, the offset ends at 5100 and the position is unchanged.
std::string SpliceInCase(const Forms& f, io_uring* r, const std::string& content, loff_t at,
                         size_t len) {
  Fds fds;
  const int memfd = fds.Keep(MakeMemfd(content));
  const auto pipe = fds.Pipe();
  loff_t offset = at;
  const std::string result = Result(f.splice(r, memfd, &offset, pipe.second, nullptr, len, 0));
  return result + " offset=" + std::to_string(offset) +
         " position=" + std::to_string(Position(memfd)) + " piped=" + Drain(pipe.first);
}

// Runs three splices from one pipe that holds the 12 bytes "first second". With a writable file
// the first takes the 6 bytes asked for, the second asks for 64 and gets the remaining 6, and the
// third finds nothing and gives -1 EAGAIN. The file position ends at 12, because no output offset
// is passed.
std::string SpliceOutCase(const Forms& f, io_uring* r, const std::string& path, int flags) {
  Fds fds;
  MakeFile(path, "");
  const int file = fds.Keep(::open(path.c_str(), flags | O_CLOEXEC));
  const auto pipe = fds.Pipe("first second");
  std::string result = Result(f.splice(r, pipe.first, nullptr, file, nullptr, 6, 0));
  result += " " + Result(f.splice(r, pipe.first, nullptr, file, nullptr, 64, 0));
  // The pipe is empty and its writer still there: only SPLICE_F_NONBLOCK keeps this from waiting.
  result += " " + Result(f.splice(r, pipe.first, nullptr, file, nullptr, 64, SPLICE_F_NONBLOCK));
  return result + " file=" + ReadFile(path) + " position=" + std::to_string(Position(file));
}

// A pipe's bytes spliced into a file at the output offset `at`, twice: the offset moves by what
// moved each time, the file position stays.
std::string SpliceOutAtCase(const Forms& f, io_uring* r, const std::string& path, loff_t at) {
  Fds fds;
  const int file = fds.Keep(::open(path.c_str(), kCreate, 0600));
  const auto pipe = fds.Pipe("first second");
  loff_t offset = at;
  std::string result = Result(f.splice(r, pipe.first, nullptr, file, &offset, 6, 0));
  result += " offset=" + std::to_string(offset);
  result += " " + Result(f.splice(r, pipe.first, nullptr, file, &offset, 64, 0));
  return result + " offset=" + std::to_string(offset) + " file=" + ReadFile(path) +
         " position=" + std::to_string(Position(file)) + " left=" + Drain(pipe.first);
}

// A splice from a pipe into a file with `flags`.
std::string SpliceFlagsCase(const Forms& f, io_uring* r, const std::string& path,
                            unsigned int flags) {
  Fds fds;
  const int file = fds.Keep(::open(path.c_str(), kCreate, 0600));
  const auto pipe = fds.Pipe("bytes");
  // Five bytes are asked for and five are there. Refused flags therefore show as an empty file
  // with "bytes" left in the pipe, and accepted ones as the reverse.
  const std::string result = Result(f.splice(r, pipe.first, nullptr, file, nullptr, 5, flags));
  return result + " file=" + ReadFile(path) + " left=" + Drain(pipe.first);
}

std::string ReadCase(const Forms& f, io_uring* r, int fd, off_t at, int flags) {
  std::string buf(64, '\0');
  const std::string result = Result(f.read(r, fd, &buf[0], 8, at, flags));
  // The count is taken back out of the text: "8" gives 8 bytes to show, while "-1 EAGAIN" parses
  // as -1 and is raised to 0, so that a failed read shows an empty string instead of making a huge
  // substring length.
  const ssize_t got = std::max<ssize_t>(0, std::strtol(result.c_str(), nullptr, 10));
  return result + " read=" + buf.substr(0, static_cast<size_t>(got)) +
         " position=" + std::to_string(Position(fd));
}

std::string UnlinkCase(const Forms& f, io_uring* r, const std::string& path, int flags) {
  // The operands of + are evaluated in no set order: the step first, then the look.
  const std::string result = Result(f.unlinkAt(r, AT_FDCWD, path.c_str(), flags));
  return result + " left=" + (::access(path.c_str(), F_OK) == 0 ? "yes" : "no");
}

// Whether this kernel's pipes take RWF_NOWAIT: preadv2(2) refuses it with EOPNOTSUPP on a file
// that cannot read without waiting, as 6.1 says of a pipe; later kernels read a pipe so. Asked of
// the kernel, on an empty pipe (EAGAIN where the flag is taken).
bool PipesTakeNowait() {
  Fds fds;
  const auto pipe = fds.Pipe();
  char byte = 0;
  iovec iov{&byte, 1};
  const ssize_t got = ::preadv2(pipe.first, &iov, 1, -1, RWF_NOWAIT);
  return got >= 0 || errno != EOPNOTSUPP;
}

// A read of a pipe's reading end, made non-blocking first if `nonblock`.
std::string PipeReadCase(const Forms& f, io_uring* r, const std::string& content, bool nonblock,
                         int flags) {
  Fds fds;
  const int in = fds.Pipe(content).first;
  if (nonblock) {
    ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
  }
  const std::string result = ReadCase(f, r, in, -1, flags);  // Before the look, as below.
  return result + " left=" + Drain(in);
}

std::vector<Case> StepCases() {
  const std::string content = Pattern(20000);
  const bool pipesTakeNowait = PipesTakeNowait();
  return {
      {"open w creates", false, 1,
       [](const Forms& f, io_uring* r, const ScratchDir& d) {
         return OpenCase(f, r, d / "new", kCreate);
       }},
      {"open w truncates", false, 1,
       [](const Forms& f, io_uring* r, const ScratchDir& d) {
         MakeFile(d / "old", "earlier content");
         return OpenCase(f, r, d / "old", kCreate);
       }},
      {"open w of a FIFO without a reader", true, 1,
       [](const Forms& f, io_uring* r, const ScratchDir& d) {
         ::mkfifo((d / "fifo").c_str(), 0600);
         return OpenCase(f, r, d / "fifo", kCreate);
       }},
      {"open w in a missing directory", true, 1,
       [](const Forms& f, io_uring* r, const ScratchDir& d) {
         return OpenCase(f, r, d / "missing/new", kCreate);
       }},
      {"open path", false, 1,
       [](const Forms& f, io_uring* r, const ScratchDir& d) {
         ::mkfifo((d / "fifo").c_str(), 0600);
         return OpenCase(f, r, d / "fifo", O_PATH | O_CLOEXEC);
       }},
      {"open path of a missing name", true, 1,
       [](const Forms& f, io_uring* r, const ScratchDir& d) {
         return OpenCase(f, r, d / "missing", O_PATH | O_CLOEXEC);
       }},
      {"splice in at an offset", false, 1,
       [content](const Forms& f, io_uring* r, const ScratchDir&) {
         return SpliceInCase(f, r, content, 100, 5000);
       }},
      {"splice in past the end", false, 1,
       [content](const Forms& f, io_uring* r, const ScratchDir&) {
         return SpliceInCase(f, r, content, 30000, 5000);
       }},
      {"splice in at a negative offset", true, 0,
       [content](const Forms& f, io_uring* r, const ScratchDir&) {
         return SpliceInCase(f, r, content, -1, 5000);
       }},
      {"splice in from a pipe at an offset", true, 1,
       [](const Forms& f, io_uring* r, const ScratchDir&) {
         Fds fds;
         const auto in = fds.Pipe("bytes");
         const auto out = fds.Pipe();
         loff_t offset = 0;
         return Result(f.splice(r, in.first, &offset, out.second, nullptr, 5, 0)) +
                " offset=" + std::to_string(offset) + " piped=" + Drain(out.first);
       }},
      {"splice out, then from the empty pipe without waiting", false, 3,
       [](const Forms& f, io_uring* r, const ScratchDir& d) {
         return SpliceOutCase(f, r, d / "out", O_WRONLY);
       }},
      {"splice out to a read-only file", true, 3,
       [](const Forms& f, io_uring* r, const ScratchDir& d) {
         return SpliceOutCase(f, r, d / "out", O_RDONLY);
       }},
      {"splice out at an offset", false, 2,
       [](const Forms& f, io_uring* r, const ScratchDir& d) {
         return SpliceOutAtCase(f, r, d / "out", 100);
       }},
      {"splice out at a negative offset", true, 0,
       [](const Forms& f, io_uring* r, const ScratchDir& d) {
         return SpliceOutAtCase(f, r, d / "out", -1);
       }},
      // The ring reads its top bit as "the input is a fixed file"; splice(2) refuses every bit
      // outside SPLICE_F_MOVE, _NONBLOCK, _MORE and _GIFT.
      {"splice with the bit that the ring reads as a fixed file", true, 0,
       [](const Forms& f, io_uring* r, const ScratchDir& d) {
         return SpliceFlagsCase(f, r, d / "out", SPLICE_F_MOVE | SPLICE_F_FD_IN_FIXED);
       }},
      {"splice with a flag that splice(2) does not know", true, 0,
       [](const Forms& f, io_uring* r, const ScratchDir& d) {
         return SpliceFlagsCase(f, r, d / "out", SPLICE_F_MORE | 0x10U);
       }},
      // (SPLICE_F_NONBLOCK is passed in "splice out, then from the empty pipe without waiting".)
      {"splice with the other flags that splice(2) knows", false, 1,
       [](const Forms& f, io_uring* r, const ScratchDir& d) {
         return SpliceFlagsCase(f, r, d / "out", SPLICE_F_MOVE | SPLICE_F_MORE | SPLICE_F_GIFT);
       }},
      {"write at the position", false, 2,
       [](const Forms& f, io_uring* r, const ScratchDir& d) {
         Fds fds;
         const int fd = fds.Keep(::open((d / "w").c_str(), kCreate, 0600));
         std::string result = Result(f.write(r, fd, "abc", 3));
         result += " " + Result(f.write(r, fd, "defg", 4));
         return result + " file=" + ReadFile(d / "w") + " position=" + std::to_string(Position(fd));
       }},
      {"write to a full non-blocking pipe", true, 0,
       [](const Forms& f, io_uring* r, const ScratchDir&) {
         Fds fds;
         const auto pipe = fds.Pipe();
         ::fcntl(pipe.second, F_SETFL, ::fcntl(pipe.second, F_GETFL) | O_NONBLOCK);
         const std::string page(4096, 'p');
         while (::write(pipe.second, page.data(), page.size()) > 0) {
         }
         return Result(f.write(r, pipe.second, "abc", 3));
       }},
      {"write to a read-only descriptor", true, 1,
       [](const Forms& f, io_uring* r, const ScratchDir& d) {
         Fds fds;
         MakeFile(d / "ro", "kept");
         const int fd = fds.Keep(::open((d / "ro").c_str(), O_RDONLY | O_CLOEXEC));
         return Result(f.write(r, fd, "abc", 3)) + " file=" + ReadFile(d / "ro");
       }},
      {"read at an offset", false, 1,
       [content](const Forms& f, io_uring* r, const ScratchDir&) {
         Fds fds;
         return ReadCase(f, r, fds.Keep(MakeMemfd(content)), 1000, 0);
       }},
      // Where pipes refuse RWF_NOWAIT (6.1), the ring refuses it as preadv2 does, EOPNOTSUPP.
      {"read of a pipe without waiting", !pipesTakeNowait, 1,
       [](const Forms& f, io_uring* r, const ScratchDir&) {
         return PipeReadCase(f, r, "in the pipe", false, RWF_NOWAIT);
       }},
      {"read of an empty pipe without waiting", true, 1,
       [](const Forms& f, io_uring* r, const ScratchDir&) {
         return PipeReadCase(f, r, "", false, RWF_NOWAIT);
       }},
      // The ring would wait for bytes, whatever O_NONBLOCK says, on anything that it can poll:
      // such a read is the system call's.
      {"read of a non-blocking pipe", false, 0,
       [](const Forms& f, io_uring* r, const ScratchDir&) {
         return PipeReadCase(f, r, "in the pipe", true, 0);
       }},
      {"read of an empty non-blocking pipe", true, 0,
       [](const Forms& f, io_uring* r, const ScratchDir&) {
         return PipeReadCase(f, r, "", true, 0);
       }},
      {"read of an empty non-blocking eventfd", true, 0,
       [](const Forms& f, io_uring* r, const ScratchDir&) {
         Fds fds;
         return ReadCase(f, r, fds.Keep(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), -1, 0);
       }},
      {"splice from an empty non-blocking pipe", true, 1,
       [](const Forms& f, io_uring* r, const ScratchDir& d) {
         Fds fds;
         const int file = fds.Keep(::open((d / "out").c_str(), kCreate, 0600));
         const int in = fds.Pipe().first;
         ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
         return Result(f.splice(r, in, nullptr, file, nullptr, 64, 0));
       }},
      {"read at the position", false, 1,
       [content](const Forms& f, io_uring* r, const ScratchDir&) {
         Fds fds;
         const int fd = fds.Keep(MakeMemfd(content));
         ::lseek(fd, 7, SEEK_SET);
         return ReadCase(f, r, fd, -1, 0);
       }},
      {"read of an empty socket without waiting", true, 1,
       [](const Forms& f, io_uring* r, const ScratchDir&) {
         Fds fds;
         int sv[2];
         ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
         fds.Keep(sv[0]);
         fds.Keep(sv[1]);
         return ReadCase(f, r, sv[0], -1, RWF_NOWAIT);
       }},
      {"read of a pipe at an offset", true, 0,
       [](const Forms& f, io_uring* r, const ScratchDir&) {
         Fds fds;
         const auto pipe = fds.Pipe("pipe bytes");
         return ReadCase(f, r, pipe.first, 3, 0) + " left=" + Drain(pipe.first);
       }},
      {"close", false, 1,
       [](const Forms& f, io_uring* r, const ScratchDir& d) {
         const int fd = ::open((d / "c").c_str(), kCreate, 0600);
         const std::string result = Result(f.close(r, fd));
         return result + " open after=" + (::fcntl(fd, F_GETFD) >= 0 ? "yes" : "no");
       }},
      {"close of a closed descriptor", true, 1,
       [](const Forms& f, io_uring* r, const ScratchDir& d) {
         const int fd = ::open((d / "c").c_str(), kCreate, 0600);
         ::close(fd);
         return Result(f.close(r, fd));
       }},
      {"unlink a file", false, 1,
       [](const Forms& f, io_uring* r, const ScratchDir& d) {
         MakeFile(d / "victim", "x");
         return UnlinkCase(f, r, d / "victim", 0);
       }},
      {"unlink a missing name", true, 1,
       [](const Forms& f, io_uring* r, const ScratchDir& d) {
         return UnlinkCase(f, r, d / "missing", 0);
       }},
      {"unlink a directory without AT_REMOVEDIR", true, 1,
       [](const Forms& f, io_uring* r, const ScratchDir& d) {
         ::mkdir((d / "dir").c_str(), 0700);
         return UnlinkCase(f, r, d / "dir", 0);
       }},
      {"unlink a directory with AT_REMOVEDIR", false, 1,
       [](const Forms& f, io_uring* r, const ScratchDir& d) {
         ::mkdir((d / "dir").c_str(), 0700);
         return UnlinkCase(f, r, d / "dir", AT_REMOVEDIR);
       }},
      {"unlink a directory that is not empty", true, 1,
       [](const Forms& f, io_uring* r, const ScratchDir& d) {
         ::mkdir((d / "dir").c_str(), 0700);
         MakeFile(d / "dir/inside", "x");
         return UnlinkCase(f, r, d / "dir", AT_REMOVEDIR);
       }},
  };
}

class ZelkorSteps : public RingTest {
 protected:
  void SetUp() override {
    RingTest::SetUp();
    // GTEST_SKIP in the base class returns only from the base's SetUp, so the skip has to be
    // checked here before ring_ is used.
    if (IsSkipped()) {
      return;
    }
    io_uring_probe* probe = io_uring_get_probe_ring(&ring_);
    std::string missing;
    for (const int op : {IORING_OP_OPENAT, IORING_OP_SPLICE, IORING_OP_WRITE, IORING_OP_READ,
                         IORING_OP_CLOSE, IORING_OP_UNLINKAT}) {
      // With no probe at all, every opcode is counted as missing and the test is skipped. Without
      // this check a kernel that lacks an opcode could break the expected submission counts.
      if (probe == nullptr || io_uring_opcode_supported(probe, op) == 0) {
        missing += " " + std::to_string(op);
      }
    }
    io_uring_free_probe(probe);
    if (!missing.empty()) {
      GTEST_SKIP() << "this kernel's rings lack opcodes" << missing;
    }
    // The submission counts rest on this counter, so without it the tests could not tell one
    // submission from none.
    if (ReadSqCounters(ring_.ring_fd).tail < 0) {
      GTEST_SKIP() << "the kernel shows no SqTail in /proc/self/fdinfo";
    }
  }
  long Tail() const { return ReadSqCounters(ring_.ring_fd).tail; }

  // Nothing queued, nothing unreaped, everything published was taken.
  void ExpectRingIdle() {
    const SqCounters counters = ReadSqCounters(ring_.ring_fd);
    EXPECT_EQ(counters.head, counters.tail);
    EXPECT_EQ(io_uring_sq_ready(&ring_), 0U);
    EXPECT_EQ(io_uring_cq_ready(&ring_), 0U);
  }
};

// Every case runs on one ring, failures among successes: each success also shows that the
// failure before it left the ring usable.
TEST_F(ZelkorSteps, EveryStepOnTheRingGivesWhatItsSystemCallGives) {
  for (const Case& c : StepCases()) {
    SCOPED_TRACE(c.name);
    std::string seen[2];
    for (const Forms* f : {&kDirectForms, &kRingForms}) {
      // A new directory for each form, since the cases use fixed names: a file left by the first
      // run would change what the second one sees.
      ScratchDir dir;
      const long before = Tail();
      // The comparison gives the index: seen[0] holds what the system calls gave, and seen[1] what
      // the ring forms gave.
      seen[f == &kRingForms] = c.run(*f, &ring_, dir);
      EXPECT_EQ(Tail() - before, f == &kRingForms ? c.submissions : 0) << f->name;
      ExpectRingIdle();
    }
    EXPECT_EQ(seen[1], seen[0]);
    // Equal texts alone would also pass if a case failed, or succeeded, by accident in both forms.
    // This checks on the system call's text that the case really shows the outcome it was written
    // for.
    EXPECT_EQ(seen[0].rfind("-1 ", 0) == 0, c.fails) << seen[0];
  }
}

// The steps of a call run where this build puts them: each on the ring, or each as the system
// call.
TEST_F(ZelkorSteps, StepsOfACallRunWhereTheBuildPutsThem) {
  ScratchDir dir;
  const std::string path = dir / "steps";
  const zelkor::Steps steps = zelkor::Steps::For(&ring_);
  EXPECT_EQ(steps.onRing(), zelkor::RingStepsBuilt());
  EXPECT_EQ(steps.ring(), &ring_);
  // Runs one step and checks that it succeeded and that the tail moved by one on the ring, or not
  // at all as a system call. A lambda that makes several steps would break the count.
  const auto expectSteps = [&](const char* step, const std::function<long()>& run) {
    SCOPED_TRACE(step);
    const long before = Tail();
    EXPECT_GE(run(), 0);
    EXPECT_EQ(Tail() - before, steps.onRing() ? 1 : 0);
  };
  int fd = -1;
  expectSteps("open", [&] {
    // The assignment stores the descriptor for the steps that follow and is also the value that is
    // checked.
    return fd = steps.OpenAt(AT_FDCWD, path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  });
  expectSteps("write", [&] { return steps.Write(fd, "bytes", 5); });
  char buf[8];
  expectSteps("read", [&] { return steps.Read(fd, buf, 5, 0, 0); });
  Fds fds;
  const auto pipe = fds.Pipe();
  loff_t offset = 0;
  // The read above took offset 0 and this splice uses its own offset, so the file position is
  // still 5 from the write. The next splice has no output offset and appends there, which makes
  // "bytesbytes".
  expectSteps("splice in", [&] { return steps.Splice(fd, &offset, pipe.second, nullptr, 5, 0); });
  expectSteps("splice out", [&] { return steps.Splice(pipe.first, nullptr, fd, nullptr, 5, 0); });
  expectSteps("close", [&] { return steps.Close(fd); });
  EXPECT_EQ(ReadFile(path), "bytesbytes");
  expectSteps("open path",
              [&] { return fd = steps.OpenAt(AT_FDCWD, path.c_str(), O_PATH | O_CLOEXEC, 0); });
  ::close(fd);
  expectSteps("unlink", [&] { return steps.UnlinkAt(AT_FDCWD, path.c_str(), 0); });
  ExpectRingIdle();
}

TEST_F(ZelkorSteps, InterruptedWaitsLoseNothingAndRepeatNothing) {
  ScratchDir dir;
  const std::string content = Pattern(3 << 20);
  Fds fds;
  const int memfd = fds.Keep(MakeMemfd(content));
  const int file = fds.Keep(::open((dir / "out").c_str(), kCreate, 0600));
  const auto pipe = fds.Pipe();
  const auto slow = fds.Pipe();
  const long before = Tail();
  long steps = 0;
  std::string read;
  {
    const SignalStorm storm(::pthread_self(), std::chrono::microseconds(20));
    // Small writes and splices, many of them handed to a worker by the kernel: signals land in
    // their waits.
    loff_t offset = 0;
    for (size_t done = 0; done < content.size();) {
      const size_t n = std::min<size_t>(4096 + done % 3000, content.size() - done);
      ssize_t moved;
      if ((done / 4096) % 2 == 0) {
        moved = zelkor::ring::Write(&ring_, file, content.data() + done, n);
        ++steps;
        offset += moved > 0 ? moved : 0;
      } else {
        moved = zelkor::ring::Splice(&ring_, memfd, &offset, pipe.second, nullptr, n, 0);
        ASSERT_EQ(moved, static_cast<ssize_t>(n)) << Result(moved);
        moved = zelkor::ring::Splice(&ring_, pipe.first, nullptr, file, nullptr, n, 0);
        steps += 2;
      }
      ASSERT_EQ(moved, static_cast<ssize_t>(n)) << "at " << done << ": " << Result(moved);
      done += n;
    }
    // A read that waits for its bytes until signals have landed in the wait: on a slow or busy
    // machine (a guest under emulation) 30 ms may pass before the storm's thread runs at all.
    const int signalsBefore = SignalStorm::Handled();
    std::thread feeder([&] {
      const auto giveUp = Clock::now() + std::chrono::seconds(20);
      do {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
      } while (SignalStorm::Handled() < signalsBefore + 3 && Clock::now() < giveUp);
      EXPECT_EQ(::write(slow.second, "late", 4), 4);
    });
    std::string buf(16, '\0');
    const ssize_t got = zelkor::ring::Read(&ring_, slow.first, &buf[0], buf.size(), -1, 0);
    ++steps;
    read = buf.substr(0, got > 0 ? static_cast<size_t>(got) : 0);
    EXPECT_GT(SignalStorm::Handled(), signalsBefore) << "no signal landed in the waiting read";
    feeder.join();
  }
  EXPECT_EQ(read, "late");
  EXPECT_TRUE(ReadFile(dir / "out") == content);
  EXPECT_EQ(Tail() - before, steps);
  ExpectRingIdle();
}

TEST_F(ZelkorSteps, CompletionsLeftOnTheRingAreNotTakenForAStepsOwn) {
  ScratchDir dir;
  Fds fds;
  const int file = fds.Keep(::open((dir / "f").c_str(), kCreate, 0600));
  // A finished request of the ring's owner, never reaped: its result 0 is not the write's.
  io_uring_prep_nop(io_uring_get_sqe(&ring_));
  ASSERT_EQ(io_uring_submit(&ring_), 1);
  // Makes sure that the foreign completion is already there before the write starts. The write
  // must then return 3, not the no-op's 0, and the idle check after it shows that the step also
  // removed that completion from the ring.
  ASSERT_EQ(io_uring_cq_ready(&ring_), 1U);
  EXPECT_EQ(zelkor::ring::Write(&ring_, file, "abc", 3), 3);
  ExpectRingIdle();

  // One that completes while a step waits: a timeout of 5 ms, then a read of bytes that come
  // after 30 ms.
  __kernel_timespec timeout{0, 5 * 1000 * 1000};
  // With a count of 0 the request completes by time alone, here after 5 ms, while the read below
  // is still waiting.
  io_uring_prep_timeout(io_uring_get_sqe(&ring_), &timeout, 0, 0);
  ASSERT_EQ(io_uring_submit(&ring_), 1);
  const auto pipe = fds.Pipe();
  std::thread feeder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(::write(pipe.second, "mine", 4), 4);
  });
  const Clock::time_point start = Clock::now();
  char buf[8];
  EXPECT_EQ(zelkor::ring::Read(&ring_, pipe.first, buf, sizeof(buf), -1, 0), 4);
  // 20 ms lies between the two events: a read that took the timeout's completion for its own would
  // be back after about 5 ms. The bound is under 30 because the feeder's sleep may begin before
  // `start` is taken.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(20));
  EXPECT_EQ(std::string(buf, 4), "mine");
  feeder.join();
  ExpectRingIdle();
}

// On a ring with room for more, an entry that the owner prepared but did not submit would go to
// the kernel with the step's own.
TEST_F(ZelkorSteps, StepRefusesARingThatHoldsEntriesOfItsOwner) {
  io_uring ring{};
  // Two entries, so that one is still free after the owner's and the refusal cannot come from a
  // full queue.
  ASSERT_EQ(io_uring_queue_init(2, &ring, 0), 0);
  ScratchDir dir;
  io_uring_prep_nop(io_uring_get_sqe(&ring));  // Prepared, never submitted.
  const long before = ReadSqCounters(ring.ring_fd).tail;
  errno = 0;
  // The name does not exist, so a step that went ahead would report ENOENT. EBUSY therefore shows
  // that it stopped before the unlink.
  EXPECT_EQ(zelkor::ring::UnlinkAt(&ring, AT_FDCWD, (dir / "none").c_str(), 0), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(ReadSqCounters(ring.ring_fd).tail, before);
  EXPECT_EQ(io_uring_sq_ready(&ring), 1U);  // The owner's entry is left as it was.
  // The owner submits and reaps its own request, after which the same ring must serve a step
  // again.
  ASSERT_EQ(io_uring_submit(&ring), 1);
  io_uring_cqe* cqe = nullptr;
  ASSERT_EQ(io_uring_wait_cqe(&ring, &cqe), 0);
  io_uring_cqe_seen(&ring, cqe);
  MakeFile(dir / "f", "x");
  EXPECT_EQ(zelkor::ring::UnlinkAt(&ring, AT_FDCWD, (dir / "f").c_str(), 0), 0);
  // Two in all: the owner's no-op and the one unlink that was allowed. The refused step adds
  // nothing.
  EXPECT_EQ(ReadSqCounters(ring.ring_fd).tail - before, 2);
  io_uring_queue_exit(&ring);
}

// A ring whose requests this library cannot submit and reap one at a time: with SQPOLL a kernel
// thread takes the entries on its own, with IOPOLL only O_DIRECT requests complete. Every ring
// form refuses it (-1, EINVAL) without submitting anything and without the step's effect; a close
// is made with close(2) even so, and releases the descriptor.
TEST(ZelkorStepsOnAnUnusableRing, EveryRingFormRefusesItAndACloseStillReleases) {
  struct Step {
    const char* name;
    // The exact text that `run` must give. It holds the result and, where there is one, the effect
    // that must not have happened.
    const char* want;
    // Runs the ring form of one step on `r` and tells what it saw.
    std::function<std::string(io_uring* r, const ScratchDir& d)> run;
  };
  const Step steps[] = {
      {"open", "-1 EINVAL created=no",
       [](io_uring* r, const ScratchDir& d) {
         Fds fds;
         const std::string result = Result(
             fds.Keep(zelkor::ring::OpenAt(r, AT_FDCWD, (d / "new").c_str(), kCreate, 0600)));
         return result + " created=" + (::access((d / "new").c_str(), F_OK) == 0 ? "yes" : "no");
       }},
      {"splice", "-1 EINVAL file= left=bytes",
       [](io_uring* r, const ScratchDir& d) {
         Fds fds;
         const int file = fds.Keep(::open((d / "out").c_str(), kCreate, 0600));
         const auto pipe = fds.Pipe("bytes");
         const std::string result =
             Result(zelkor::ring::Splice(r, pipe.first, nullptr, file, nullptr, 5, 0));
         return result + " file=" + ReadFile(d / "out") + " left=" + Drain(pipe.first);
       }},
      {"write", "-1 EINVAL file=",
       [](io_uring* r, const ScratchDir& d) {
         Fds fds;
         const int file = fds.Keep(::open((d / "out").c_str(), kCreate, 0600));
         const std::string result = Result(zelkor::ring::Write(r, file, "abc", 3));
         return result + " file=" + ReadFile(d / "out");
       }},
      {"read", "-1 EINVAL",
       [](io_uring* r, const ScratchDir&) {
         Fds fds;
         const int memfd = fds.Keep(MakeMemfd("content"));
         char buf[8];
         return Result(zelkor::ring::Read(r, memfd, buf, sizeof(buf), 0, 0));
       }},
      {"unlink", "-1 EINVAL left=yes",
       [](io_uring* r, const ScratchDir& d) {
         MakeFile(d / "victim", "x");
         // Goes through the table of ring forms, so this also covers the way the table passes the
         // call on.
         return UnlinkCase(kRingForms, r, d / "victim", 0);
       }},
      {"close", "0 open after=no",
       [](io_uring* r, const ScratchDir& d) {
         const int fd = ::open((d / "c").c_str(), kCreate, 0600);
         const std::string result = Result(zelkor::ring::Close(r, fd));
         return result + " open after=" + (::fcntl(fd, F_GETFD) >= 0 ? "yes" : "no");
       }},
  };
  struct RingKind {
    const char* name;
    unsigned flags;
  };
  std::string missing;
  for (const RingKind& kind :
       {RingKind{"SQPOLL", IORING_SETUP_SQPOLL}, RingKind{"IOPOLL", IORING_SETUP_IOPOLL}}) {
    SCOPED_TRACE(kind.name);
    io_uring ring{};
    const int ret = io_uring_queue_init(4, &ring, kind.flags);
    // A kernel may refuse to set up one kind of ring. It is noted and the loop goes on, so the
    // other kind is still tested.
    if (ret < 0) {
      missing += std::string(" ") + kind.name + " (" + std::strerror(-ret) + ")";
      continue;
    }
    const long before = ReadSqCounters(ring.ring_fd).tail;
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      ScratchDir dir;
      EXPECT_EQ(step.run(&ring, dir), step.want);
      // Checked after each step, because an entry left prepared would not show in the kernel's
      // tail below.
      EXPECT_EQ(io_uring_sq_ready(&ring), 0U);
    }
    EXPECT_EQ(ReadSqCounters(ring.ring_fd).tail, before) << "a ring form submitted";
    io_uring_queue_exit(&ring);
  }
  if (!missing.empty()) {
    // Reported only after the loop, when any kind that could be set up has already been checked.
    GTEST_SKIP() << "this kernel sets up no ring with" << missing;
  }
}

}  // namespace
