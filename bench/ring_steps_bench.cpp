// Each step of the ring library, run through its two forms (zelkor::ring on a one-entry io_uring
// ring without flags, zelkor::direct as the system call) on both file systems and at the sizes
// where it applies: the figures behind the build's choice of where the steps run. Only the step
// itself is timed; what it needs is made and cleaned up around it.
#include <fcntl.h>
#include <liburing.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench_support.h"
#include "sysio/move_all.h"
#include "zelkor/step_forms.h"

namespace bench {
namespace {

// Whether `step` (see sysio::MoveAll) moved all `len` bytes.
template <typename Move>
bool MovesAll(uint64_t len, Move step) {
  return sysio::MoveAll(len, step).bytes == len;
}

class Ring {
 public:
  Ring() { up_ = io_uring_queue_init(1, &ring_, 0) == 0; }
  ~Ring() {
    if (up_) {
      io_uring_queue_exit(&ring_);
    }
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  bool up() const { return up_; }
  io_uring* get() { return &ring_; }

 private:
  io_uring ring_{};
  bool up_ = false;
};

using zelkor::kDirectForms;
using zelkor::kRingForms;
using Forms = zelkor::StepForms;

constexpr int kCreate = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK;
constexpr size_t kPipeBytes = 1 << 20;  // The ring library's pipe pair asks for this.

enum class Kind {
  kOpenCreate,    // the "w" open: create and truncate
  kOpenPath,      // the "r" open before a removal: a path descriptor
  kWrite,         // `bytes` written from a populated mapping at the file position
  kSpliceIn,      // `bytes` of a file spliced into a 1 MiB pipe at an offset, a pipe at a time
  kSpliceOut,     // `bytes` spliced out of a 1 MiB pipe to a file, a pipe at a time
  kRead,          // `bytes` of a file read at an offset (in the page cache)
  kReadSocket,    // `bytes` read from a socket at the position with RWF_NOWAIT
  kMapWrite,      // `bytes` of a memfd mapped with MAP_POPULATE, written, unmapped
  kPipeSetup,     // making and closing a 1 MiB pipe pair (what a pipe per call would cost)
  kCloseWritten,  // closing a file just written
  kClosePath,     // closing a path descriptor
  kUnlink,        // removing a 4 KiB file
};

struct StepBench {
  const char* name;
  Kind kind;
  size_t bytes;
};

const StepBench kSteps[] = {
    {"open_create", Kind::kOpenCreate, 0},
    {"open_path", Kind::kOpenPath, 0},
    {"write_4k", Kind::kWrite, 4 << 10},
    {"write_64k", Kind::kWrite, 64 << 10},
    {"write_1m", Kind::kWrite, 1 << 20},
    {"write_16m", Kind::kWrite, 16 << 20},
    {"splice_in_4k", Kind::kSpliceIn, 4 << 10},
    {"splice_in_64k", Kind::kSpliceIn, 64 << 10},
    {"splice_in_1m", Kind::kSpliceIn, 1 << 20},
    {"splice_in_16m", Kind::kSpliceIn, 16 << 20},
    {"splice_out_4k", Kind::kSpliceOut, 4 << 10},
    {"splice_out_64k", Kind::kSpliceOut, 64 << 10},
    {"splice_out_1m", Kind::kSpliceOut, 1 << 20},
    {"splice_out_16m", Kind::kSpliceOut, 16 << 20},
    {"read_4k", Kind::kRead, 4 << 10},
    {"read_64k", Kind::kRead, 64 << 10},
    {"read_1m", Kind::kRead, 1 << 20},
    {"read_socket_4k", Kind::kReadSocket, 4 << 10},
    {"read_socket_64k", Kind::kReadSocket, 64 << 10},
    {"map_populate_write_16m", Kind::kMapWrite, 16 << 20},
    {"pipe_pair_setup", Kind::kPipeSetup, 0},
    {"close_written", Kind::kCloseWritten, 0},
    {"close_path", Kind::kClosePath, 0},
    {"unlink", Kind::kUnlink, 0},
};

// What a benchmark keeps between iterations: a 1 MiB pipe, a socket pair, and a file of the
// step's size on its file system for the steps that read one.
struct Fixture {
  explicit Fixture(const StepBench& s, int fs) {
    if (::pipe2(pipe, O_CLOEXEC) != 0 ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sock)) {
      std::abort();
    }
    ::fcntl(pipe[1], F_SETPIPE_SZ, static_cast<int>(kPipeBytes));
    pipeBytes = static_cast<size_t>(::fcntl(pipe[1], F_GETPIPE_SZ, 0));
    int bytes = 1 << 20;
    ::setsockopt(sock[0], SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
    ::setsockopt(sock[1], SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
    if (s.kind == Kind::kSpliceIn || s.kind == Kind::kRead) {
      source = std::make_unique<SourceFile>(FsDir(fs) + "/source_" + s.name, s.bytes);
      sourceFd = source->fd();
    }
  }
  ~Fixture() {
    ::close(pipe[0]);
    ::close(pipe[1]);
    ::close(sock[0]);
    ::close(sock[1]);
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  int pipe[2] = {-1, -1};
  int sock[2] = {-1, -1};
  size_t pipeBytes = 0;
  std::unique_ptr<SourceFile> source;
  int sourceFd = -1;
};

// Makes what `s` works on, untimed: the file at `name` and the descriptor the step takes (-1 when
// it takes none), or the bytes in the socket that the step reads. False when that failed.
bool Prepare(const StepBench& s, const char* name, const Buffer& buffer, Fixture& x, int* fd) {
  switch (s.kind) {
    case Kind::kWrite:
    case Kind::kSpliceOut:
    case Kind::kMapWrite:
      *fd = ::open(name, kCreate, 0666);
      return *fd >= 0;
    case Kind::kCloseWritten:
      *fd = ::open(name, kCreate, 0666);
      return *fd >= 0 && WriteAll(*fd, buffer.addr, 4096);
    case Kind::kOpenPath:
    case Kind::kUnlink:
    case Kind::kClosePath: {
      const int made = ::open(name, kCreate, 0666);
      const bool ok = made >= 0 && WriteAll(made, buffer.addr, 4096);
      ::close(made);
      *fd = s.kind == Kind::kClosePath ? ::open(name, O_PATH | O_CLOEXEC) : -1;
      return ok && (s.kind != Kind::kClosePath || *fd >= 0);
    }
    case Kind::kReadSocket:
      return WriteAll(x.sock[1], buffer.addr, s.bytes);
    default:
      return true;
  }
}

// The splice steps, a pipe at a time: into the pipe from the source file (the pipe then emptied
// with read(2), untimed), or out of it to `fd` (the pipe filled from the buffer first, untimed).
// The seconds of the step's own splices, or a negative value when one failed.
double SpliceRounds(const StepBench& s, const Forms& f, io_uring* r, Fixture& x, int fd,
                    const Buffer& buffer) {
  const bool in = s.kind == Kind::kSpliceIn;
  const Forms& fill = in ? f : kDirectForms;
  const int src = in ? x.sourceFd : buffer.fd;
  double took = 0;
  for (loff_t at = 0; static_cast<size_t>(at) < s.bytes;) {
    const size_t round = std::min(s.bytes - static_cast<size_t>(at), x.pipeBytes);
    const double start = Now();
    const bool filled = MovesAll(round, [&](uint64_t left, uint64_t /*done*/) {
      return fill.splice(r, src, &at, x.pipe[1], nullptr, static_cast<size_t>(left), SPLICE_F_MOVE);
    });
    const double full = Now();
    const bool emptied = MovesAll(round, [&](uint64_t left, uint64_t /*done*/) {
      static thread_local unsigned char drain[64 << 10];
      return in ? ::read(x.pipe[0], drain, std::min<size_t>(left, sizeof(drain)))
                : f.splice(r, x.pipe[0], nullptr, fd, nullptr, static_cast<size_t>(left),
                           SPLICE_F_MOVE);
    });
    if (!filled || !emptied) {
      return -1;
    }
    took += in ? full - start : Now() - full;
  }
  return took;
}

// The step `s` itself (other than the splices), through the forms `f`, on the descriptor `*fd`
// (which an open sets and a close takes) and the file at `name`. Whether it succeeded.
bool Step(const StepBench& s, const Forms& f, io_uring* r, Fixture& x, const Buffer& buffer,
          const char* name, int* fd) {
  switch (s.kind) {
    case Kind::kOpenCreate:
    case Kind::kOpenPath:
      *fd = f.openAt(r, AT_FDCWD, name, s.kind == Kind::kOpenPath ? O_PATH | O_CLOEXEC : kCreate,
                     0666);
      return *fd >= 0;
    case Kind::kWrite:
      return MovesAll(s.bytes, [&](uint64_t left, uint64_t done) {
        return f.write(r, *fd, buffer.addr + done, static_cast<size_t>(left));
      });
    case Kind::kMapWrite: {
      void* map = ::mmap(nullptr, s.bytes, PROT_READ, MAP_SHARED | MAP_POPULATE, buffer.fd, 0);
      if (map == MAP_FAILED) {
        return false;
      }
      const auto* src = static_cast<const unsigned char*>(map);
      const bool ok = MovesAll(s.bytes, [&](uint64_t left, uint64_t done) {
        return f.write(r, *fd, src + done, static_cast<size_t>(left));
      });
      ::munmap(map, s.bytes);
      return ok;
    }
    case Kind::kRead:
    case Kind::kReadSocket: {
      static thread_local unsigned char into[1 << 20];
      const bool socket = s.kind == Kind::kReadSocket;
      return MovesAll(s.bytes, [&](uint64_t left, uint64_t done) {
        return f.read(r, socket ? x.sock[0] : x.sourceFd, into, static_cast<size_t>(left),
                      socket ? -1 : static_cast<off_t>(done), socket ? RWF_NOWAIT : 0);
      });
    }
    case Kind::kPipeSetup: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) {
        return false;
      }
      ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kPipeBytes));
      ::close(fds[0]);
      ::close(fds[1]);
      return true;
    }
    case Kind::kCloseWritten:
    case Kind::kClosePath: {
      const int closing = *fd;
      *fd = -1;
      return f.close(r, closing) == 0;
    }
    case Kind::kUnlink:
      return f.unlinkAt(r, AT_FDCWD, name, 0) == 0;
    default:
      return false;  // The splices are SpliceRounds'.
  }
}

// Runs one iteration of `s` on `dest` (a fresh name); returns the seconds its steps took, or a
// negative value when a step failed.
double RunOnce(const StepBench& s, const Forms& f, io_uring* r, Fixture& x,
               const std::string& dest) {
  const Buffer& buffer = SharedBuffer(std::max<size_t>(s.bytes, 4096));
  const char* name = dest.c_str();
  int fd = -1;
  double took = -1;
  if (Prepare(s, name, buffer, x, &fd)) {
    if (s.kind == Kind::kSpliceIn || s.kind == Kind::kSpliceOut) {
      took = SpliceRounds(s, f, r, x, fd, buffer);
    } else {
      const double start = Now();
      const bool ok = Step(s, f, r, x, buffer, name, &fd);
      took = ok ? Now() - start : -1;
    }
  }
  if (fd >= 0) {
    ::close(fd);
  }
  ::unlink(name);
  return took;
}

void RunStep(benchmark::State& state, const StepBench& s, bool onRing, int fs) {
  Ring ring;
  if (onRing && !ring.up()) {
    state.SkipWithError("io_uring is not available");
    return;
  }
  Fixture fixture(s, fs);
  SettleDisk(fs);
  for (auto _ : state) {
    const double took = RunOnce(s, onRing ? kRingForms : kDirectForms, ring.get(), fixture,
                                FreshName(FsDir(fs), "step"));
    if (took < 0) {
      state.SkipWithError("step failed");
      break;
    }
    state.SetIterationTime(took);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.bytes));
  state.SetItemsProcessed(state.iterations());
}

// Names: Step/<step>/<ring|direct>/<fs>/round:<r>. In each round the two forms of a step on one
// file system run back to back, in an order that turns with the round.
const bool kRegistered = [] {
  for (int round = FirstRound(); round < FirstRound() + Rounds(); ++round) {
    for (const StepBench& s : kSteps) {
      for (int fs = 0; fs < kFileSystems; ++fs) {
        for (const bool onRing : {round % 2 == 0, round % 2 != 0}) {
          if (onRing && s.kind == Kind::kPipeSetup) {
            continue;  // No ring operation makes a pipe.
          }
          const StepBench* step = &s;
          benchmark::RegisterBenchmark(
              (std::string("Step/") + s.name + "/" + (onRing ? "ring" : "direct") + "/" +
               FsName(fs) + Round(round))
                  .c_str(),
              [step, onRing, fs](benchmark::State& st) { RunStep(st, *step, onRing, fs); })
              ->UseManualTime();
        }
      }
    }
  }
  return true;
}();

}  // namespace
}  // namespace bench
