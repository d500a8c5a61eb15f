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
#include "zelkor/step_forms.h"

namespace bench {
namespace {

// Whether all `len` bytes moved (see MoveAll).
template <typename Step>
bool Moved(size_t len, Step step) {
  return MoveAll(len, step) == 0;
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

// Runs one iteration of `s` on `dest` (a fresh name); returns the seconds its steps took, or a
// negative value when a step failed.
double RunOnce(const StepBench& s, const Forms& f, io_uring* r, Fixture& x,
               const std::string& dest) {
  const Buffer& buffer = SharedBuffer(std::max<size_t>(s.bytes, 4096));
  const char* name = dest.c_str();
  int fd = -1;
  if (s.kind == Kind::kWrite || s.kind == Kind::kSpliceOut || s.kind == Kind::kMapWrite ||
      s.kind == Kind::kCloseWritten) {
    fd = ::open(name, kCreate, 0666);
  } else if (s.kind == Kind::kOpenPath || s.kind == Kind::kUnlink || s.kind == Kind::kClosePath) {
    const int made = ::open(name, kCreate, 0666);
    WriteAll(made, buffer.addr, 4096);
    ::close(made);
    fd = s.kind == Kind::kClosePath ? ::open(name, O_PATH | O_CLOEXEC) : -1;
  }
  if (s.kind == Kind::kCloseWritten) {
    WriteAll(fd, buffer.addr, 4096);
  }
  bool ok = true;
  double took = 0;
  double start = Now();
  switch (s.kind) {
    case Kind::kOpenCreate:
    case Kind::kOpenPath:
      fd = f.openAt(r, AT_FDCWD, name, s.kind == Kind::kOpenPath ? O_PATH | O_CLOEXEC : kCreate,
                    0666);
      ok = fd >= 0;
      break;
    case Kind::kWrite:
      ok = Moved(s.bytes, [&](size_t left, size_t done) {
        return f.write(r, fd, buffer.addr + done, left);
      });
      break;
    case Kind::kMapWrite: {
      void* map = ::mmap(nullptr, s.bytes, PROT_READ, MAP_SHARED | MAP_POPULATE, buffer.fd, 0);
      const auto* src = static_cast<const unsigned char*>(map);
      ok = map != MAP_FAILED && Moved(s.bytes, [&](size_t left, size_t done) {
             return f.write(r, fd, src + done, left);
           });
      if (map != MAP_FAILED) {
        ::munmap(map, s.bytes);
      }
      break;
    }
    case Kind::kSpliceIn:
    case Kind::kSpliceOut:
      took = 0;
      for (loff_t at = 0; ok && static_cast<size_t>(at) < s.bytes;) {
        const size_t round = std::min(s.bytes - static_cast<size_t>(at), x.pipeBytes);
        const int src = s.kind == Kind::kSpliceIn ? x.sourceFd : buffer.fd;
        const Forms& in = s.kind == Kind::kSpliceIn ? f : kDirectForms;
        const Forms& out = s.kind == Kind::kSpliceOut ? f : kDirectForms;
        const int sink = s.kind == Kind::kSpliceOut ? fd : -1;
        start = Now();
        ok = Moved(round, [&](size_t left, size_t) {
          return in.splice(r, src, &at, x.pipe[1], nullptr, left, SPLICE_F_MOVE);
        });
        const double filled = Now();
        if (sink < 0) {  // Splicing in only: empty the pipe again, untimed.
          took += filled - start;
          char drain[65536];
          for (size_t left = round; ok && left > 0;) {
            const ssize_t n = ::read(x.pipe[0], drain, std::min(left, sizeof(drain)));
            ok = n > 0;
            left -= static_cast<size_t>(n > 0 ? n : 0);
          }
          continue;
        }
        ok = ok && Moved(round, [&](size_t left, size_t) {
               return out.splice(r, x.pipe[0], nullptr, sink, nullptr, left, SPLICE_F_MOVE);
             });
        took += Now() - filled;
      }
      break;
    case Kind::kRead: {
      static thread_local unsigned char into[1 << 20];
      ok = Moved(s.bytes, [&](size_t left, size_t done) {
        return f.read(r, x.sourceFd, into, left, static_cast<off_t>(done), 0);
      });
      break;
    }
    case Kind::kReadSocket: {
      static thread_local unsigned char into[64 << 10];
      ok = WriteAll(x.sock[1], buffer.addr, s.bytes);
      start = Now();
      ok = ok && Moved(s.bytes, [&](size_t left, size_t) {
             return f.read(r, x.sock[0], into, left, -1, RWF_NOWAIT);
           });
      break;
    }
    case Kind::kPipeSetup: {
      int fds[2];
      ok = ::pipe2(fds, O_CLOEXEC) == 0;
      if (ok) {
        ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kPipeBytes));
        ::close(fds[0]);
        ::close(fds[1]);
      }
      break;
    }
    case Kind::kCloseWritten:
    case Kind::kClosePath:
      ok = f.close(r, fd) == 0;
      fd = -1;
      break;
    case Kind::kUnlink:
      ok = f.unlinkAt(r, AT_FDCWD, name, 0) == 0;
      break;
  }
  if (s.kind != Kind::kSpliceIn && s.kind != Kind::kSpliceOut) {
    took = Now() - start;
  }
  if (fd >= 0) {
    ::close(fd);
  }
  ::unlink(name);
  return ok ? took : -1;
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
