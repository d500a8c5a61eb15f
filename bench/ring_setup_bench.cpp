// Ring set-ups against the system call: each set-up of a one-entry io_uring ring that might make
// a synchronous step cheaper (ring_setup.h), and the system call itself, back to back in one
// round, for the steps the ring library makes. Besides the time, every row counts the calling
// thread's voluntary context switches per step ("waits"): 0 when the step completed inside its
// submission, about 1 when the thread slept until another thread (an io-wq worker, or the
// SQPOLL thread) completed it. The NOP rows give the cost of a hand-over alone: a NOP completes
// inline, a NOP with IOSQE_ASYNC goes to a worker and back.
#include <fcntl.h>
#include <liburing.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "bench_support.h"
#include "ring_setup.h"
#include "sysio/move_all.h"

namespace bench {
namespace {

// The ring library's own rings are "plain": one entry, no flags. SINGLE_ISSUER with
// DEFER_TASKRUN ties a ring to one thread, which the library's shared rings cannot be; it is
// measured here all the same, from the one thread that made its ring.
const Setup kSetups[] = {
    {"syscall", 0, 0, Extra::kSyscall, true},
    {"plain", 0, 0, Extra::kNone, true},
    {"async", 0, IOSQE_ASYNC, Extra::kNone, false},
    {"coop_taskrun", IORING_SETUP_COOP_TASKRUN, 0, Extra::kNone, false},
    {"defer_taskrun", IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN, 0, Extra::kNone,
     false},
    {"registered", 0, 0, Extra::kRegistered, false},
    {"sqpoll", IORING_SETUP_SQPOLL, 0, Extra::kNone, false},
    {"iowq_aff", 0, 0, Extra::kAffinity, false},
    {"pinned", 0, 0, Extra::kPinned, true},
};

enum class Op { kOpenCreate, kWrite, kSpliceOut, kRead, kUnlink, kNop, kNopAsync };

struct Step {
  const char* name;
  Op op;
  size_t bytes;
  bool large;  // only for the set-ups measured at the large sizes
};

const Step kSteps[] = {
    {"open_create", Op::kOpenCreate, 0, false},
    {"write_4k", Op::kWrite, 4 << 10, false},
    {"write_64k", Op::kWrite, 64 << 10, false},
    {"write_1m", Op::kWrite, 1 << 20, true},
    {"write_16m", Op::kWrite, 16 << 20, true},
    {"splice_out_4k", Op::kSpliceOut, 4 << 10, false},
    {"splice_out_64k", Op::kSpliceOut, 64 << 10, false},
    {"read_4k", Op::kRead, 4 << 10, false},
    {"unlink", Op::kUnlink, 0, false},
    {"nop", Op::kNop, 0, false},
    {"nop_async", Op::kNopAsync, 0, false},  // IOSQE_ASYNC whatever the set-up
};

bool OnFileSystem(const Step& s) { return s.op != Op::kNop && s.op != Op::kNopAsync; }

// The library's creating open, as in ring_steps_bench.cpp.
constexpr int kCreate = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK;

// A ring's result in the system call's convention: -1 with errno for a negative errno.
ssize_t AsSyscall(long res) {
  if (res < 0) {
    errno = static_cast<int>(-res);
    return -1;
  }
  return res;
}

// sysio::MoveAll of `len` bytes with `step`: 0 when all moved, else the negative errno that
// stopped the transfer (-EIO when a step moved nothing).
template <typename Move>
long MoveAllOf(uint64_t len, Move step) {
  const sysio::Moved moved = sysio::MoveAll(len, step);
  if (moved.bytes == len) {
    return 0;
  }
  return moved.error != 0 ? -moved.error : -EIO;
}

// The calling thread's voluntary context switches so far.
long Switches() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

// What a run keeps between iterations: a 1 MiB pipe and, for the read, a file to read.
struct Fixture {
  Fixture(const Step& s, int fs) {
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
      std::abort();
    }
    ::fcntl(pipe[1], F_SETPIPE_SZ, 1 << 20);
    if (s.op == Op::kRead) {
      source = std::make_unique<SourceFile>(FreshName(FsDir(fs), "setup_source"), s.bytes);
      sourceFd = source->fd();
    }
  }
  ~Fixture() {
    ::close(pipe[0]);
    ::close(pipe[1]);
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  int pipe[2] = {-1, -1};
  std::unique_ptr<SourceFile> source;
  int sourceFd = -1;
};

// What the step works on, made untimed: the file at `path` and the descriptor `*fd` for a write
// or a splice (the pipe filled in full for the splice, or it would wait for bytes forever), a
// file to remove for the unlink, and on the registered set-up the fixed files. 0 or a negative
// errno.
long Prepare(const Step& s, bool syscall, SetupRing& ring, Fixture& x, const Buffer& buffer,
             const char* path, int* fd) {
  if (s.op == Op::kWrite || s.op == Op::kSpliceOut) {
    *fd = ::open(path, kCreate, 0666);
    if (*fd < 0) {
      return -errno;
    }
  } else if (s.op == Op::kUnlink) {
    const int made = ::open(path, kCreate, 0666);
    const bool ok = made >= 0 && WriteAll(made, buffer.addr, 4096);
    ::close(made);
    if (!ok) {
      return -EIO;
    }
  }
  if (s.op == Op::kSpliceOut) {
    loff_t at = 0;
    const long filled = MoveAllOf(s.bytes, [&](uint64_t left, uint64_t /*done*/) {
      return ::splice(buffer.fd, &at, x.pipe[1], nullptr, left, SPLICE_F_MOVE);
    });
    if (filled < 0) {
      return filled;
    }
  }
  const int target = s.op == Op::kRead ? x.sourceFd : *fd;
  return !syscall && target >= 0 ? ring.Register(target, x.pipe[0]) : 0;
}

// A step as the system call `sys` or, on the set-up's ring, as the entry that `prep` fills, with
// `flags` on the entry; its result in the system call's convention.
struct StepOn {
  template <typename Sys, typename Prep>
  ssize_t operator()(unsigned flags, Sys sys, Prep prep) const {
    return syscall ? sys() : AsSyscall(ring.Run(flags, prep));
  }

  bool syscall;
  SetupRing& ring;
};

// The steps that move bytes, a step at a time until all of `s.bytes` moved: a write from the
// buffer to `fd`, a splice out of the full pipe to `fd`, a read of the source file. 0 or a
// negative errno.
long TimedTransfer(const Step& s, const StepOn& step, Fixture& x, const Buffer& buffer, int fd) {
  SetupRing& ring = step.ring;
  const unsigned fixed = ring.FixedFile();  // on an entry that names a descriptor
  switch (s.op) {
    case Op::kWrite:
      return MoveAllOf(s.bytes, [&](uint64_t left, uint64_t done) {
        const unsigned char* from = buffer.addr + done;
        return step(
            fixed, [&] { return ::write(fd, from, left); },
            [&](io_uring_sqe* e) {
              io_uring_prep_write(e, ring.File(fd, 0), from, static_cast<unsigned>(left),
                                  ~0ULL);  // file position
            });
      });
    case Op::kSpliceOut:
      return MoveAllOf(s.bytes, [&](uint64_t left, uint64_t /*done*/) {
        return step(
            fixed, [&] { return ::splice(x.pipe[0], nullptr, fd, nullptr, left, SPLICE_F_MOVE); },
            [&](io_uring_sqe* e) {
              io_uring_prep_splice(e, ring.File(x.pipe[0], 1), -1, ring.File(fd, 0), -1,
                                   static_cast<unsigned>(left), ring.SpliceFlags());
            });
      });
    default: {
      static thread_local unsigned char into[4 << 10];
      return MoveAllOf(s.bytes, [&](uint64_t left, uint64_t done) {
        return step(
            fixed, [&] { return ::pread(x.sourceFd, into, left, static_cast<off_t>(done)); },
            [&](io_uring_sqe* e) {
              io_uring_prep_read(e, ring.File(x.sourceFd, 0), into, static_cast<unsigned>(left),
                                 done);
            });
      });
    }
  }
}

// The step itself, as the system call or as the entry on the set-up's ring, on `*fd` (which
// the open sets) and the file at `path`: 0 or a negative errno.
long TimedStep(const Step& s, const StepOn& step, Fixture& x, const Buffer& buffer,
               const char* path, int* fd) {
  switch (s.op) {
    case Op::kOpenCreate: {
      const ssize_t got = step(
          0, [&] { return ::open(path, kCreate, 0666); },
          [&](io_uring_sqe* e) { io_uring_prep_openat(e, AT_FDCWD, path, kCreate, 0666); });
      *fd = static_cast<int>(got);
      return got >= 0 ? 0 : -errno;
    }
    case Op::kUnlink: {
      const ssize_t got = step(
          0, [&] { return ::unlink(path); },
          [&](io_uring_sqe* e) { io_uring_prep_unlinkat(e, AT_FDCWD, path, 0); });
      return got == 0 ? 0 : -errno;
    }
    case Op::kNop:
    case Op::kNopAsync: {
      const long res = step.ring.Run(s.op == Op::kNopAsync ? IOSQE_ASYNC : 0U,
                                     [](io_uring_sqe* e) { io_uring_prep_nop(e); });
      return res < 0 ? res : 0;
    }
    default:
      return TimedTransfer(s, step, x, buffer, *fd);
  }
}

// One iteration of `s` as `setup` makes it, on `name` (a fresh name). Sets *took to the seconds
// of the step alone and *waits to the thread's voluntary context switches during it; returns 0
// or a negative errno.
long RunOnce(const Step& s, const Setup& setup, SetupRing& ring, Fixture& x,
             const std::string& name, double* took, long* waits) {
  const bool syscall = setup.extra == Extra::kSyscall;
  const Buffer& buffer = SharedBuffer(std::max<size_t>(s.bytes, 4096));
  const char* path = name.c_str();
  int fd = -1;
  long res = Prepare(s, syscall, ring, x, buffer, path, &fd);
  const StepOn step{syscall, ring};
  const long switches = Switches();
  const double start = Now();
  if (res == 0) {
    res = TimedStep(s, step, x, buffer, path, &fd);
  }
  *took = Now() - start;
  *waits = Switches() - switches;
  if (fd >= 0) {
    ::close(fd);
  }
  if (OnFileSystem(s) && s.op != Op::kRead) {
    ::unlink(path);
  }
  return res;
}

void RunInThread(benchmark::State& state, const Setup& setup, const Step& s, int fs) {
  const Pin pin(setup.extra == Extra::kPinned);  // before the ring, which affines its workers
  if (setup.extra == Extra::kPinned && !pin.pinned()) {
    state.SkipWithError(Errno("sched_setaffinity", errno).c_str());
    return;
  }
  SetupRing ring(setup);
  if (!ring.error().empty()) {
    state.SkipWithError(ring.error().c_str());
    return;
  }
  Fixture fixture(s, fs);
  const std::string& dir = FsDir(fs);
  double took = 0;
  long waits = 0;
  // One step untimed first: it makes the io-wq worker that the timed steps hand over to.
  long res = RunOnce(s, setup, ring, fixture, FreshName(dir, "setup"), &took, &waits);
  if (res < 0) {
    state.SkipWithError(Errno("step failed", static_cast<int>(-res)).c_str());
    return;
  }
  long allWaits = 0;
  for (auto _ : state) {
    res = RunOnce(s, setup, ring, fixture, FreshName(dir, "setup"), &took, &waits);
    if (res < 0) {
      state.SkipWithError(Errno("step failed", static_cast<int>(-res)).c_str());
      break;
    }
    state.SetIterationTime(took);
    allWaits += waits;
  }
  state.counters["waits"] =
      benchmark::Counter(static_cast<double>(allWaits), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.bytes));
  state.SetItemsProcessed(state.iterations());
}

// Every run of a benchmark in a thread of its own: io-wq workers belong to the thread that
// submits, so a fresh thread starts with none, and no set-up inherits the workers (or their
// affinity) of the one before.
void RunSetupStep(benchmark::State& state, const Setup& setup, const Step& s, int fs) {
  if (OnFileSystem(s)) {
    SettleDisk(fs);
  }
  std::thread([&] { RunInThread(state, setup, s, fs); }).join();
}

// Names: RingSetup/<setup>/<step>/<fs>/round:<r>, and RingSetup/<setup>/<nop|nop_async>/round:<r>
// (no file system). In each round the set-ups of a step on one file system run back to back, in
// an order that turns with the round.
const bool kRegistered = [] {
  constexpr size_t kCount = sizeof(kSetups) / sizeof(kSetups[0]);
  for (int round = FirstRound(); round < FirstRound() + Rounds(); ++round) {
    for (const Step& s : kSteps) {
      for (int fs = 0; fs < (OnFileSystem(s) ? kFileSystems : 1); ++fs) {
        for (size_t k = 0; k < kCount; ++k) {
          const Setup& setup = kSetups[(k + static_cast<size_t>(round)) % kCount];
          if ((s.large && !setup.large) ||
              (!OnFileSystem(s) &&
               (setup.extra == Extra::kSyscall || (setup.sqeFlags & IOSQE_ASYNC) != 0))) {
            continue;  // No large sizes there; a NOP has no system call, and is async already.
          }
          const std::string name = std::string("RingSetup/") + setup.name + "/" + s.name +
                                   (OnFileSystem(s) ? std::string("/") + FsName(fs) : "") +
                                   Round(round);
          const Step* step = &s;
          const Setup* with = &setup;
          benchmark::RegisterBenchmark(name.c_str(), [with, step, fs](benchmark::State& st) {
            RunSetupStep(st, *with, *step, fs);
          })->UseManualTime();
        }
      }
    }
  }
  return true;
}();

}  // namespace
}  // namespace bench
