// Ring set-ups against the system call: each set-up of a one-entry io_uring ring that might make
// a synchronous step cheaper, and the system call itself, back to back in one round, for the
// steps the ring library makes. Liburing is used directly (the library's ring forms refuse an
// SQPOLL ring). Besides the time, every row counts the calling thread's voluntary context
// switches per step ("waits"): 0 when the step completed inside its submission, about 1 when
// the thread slept until another thread (an io-wq worker, or the SQPOLL thread) completed it.
// The NOP rows give the cost of a hand-over alone: a NOP completes inline, a NOP with
// IOSQE_ASYNC goes to a worker and back.
#include <fcntl.h>
#include <liburing.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "bench_support.h"

namespace bench {
namespace {

// The prefix of the error a row reports when this kernel refuses its set-up: .ci/bench_smoke.sh
// lets such rows pass, and the report shows "—" for them.
constexpr char kRefused[] = "set-up refused by this kernel: ";

enum class Extra {
  kNone,
  kSyscall,     // no ring: the system call
  kRegistered,  // io_uring_register_ring_fd, and the step's descriptors as fixed files
  kAffinity,    // io_uring_register_iowq_aff to the thread's CPU before every step (timed)
  kPinned,      // the thread and its io-wq workers on the CPU the thread started on
};

struct Setup {
  const char* name;
  unsigned flags;     // of io_uring_params
  unsigned sqeFlags;  // set on every entry
  Extra extra;
  bool large;  // measured at the large sizes too
};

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

std::string Errno(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// A system call's result as a ring gives it: negative errno on failure.
long Sys(long ret) { return ret < 0 ? -errno : ret; }

// The calling thread's voluntary context switches so far.
long Switches() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

// The set of the one CPU `cpu`, or an empty set (which every call refuses) when it is negative.
cpu_set_t OnlyCpu(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (cpu >= 0) {
    CPU_SET(static_cast<size_t>(cpu), &set);
  }
  return set;
}

// When `wanted`, pins the calling thread to the CPU it is on, and gives it back its affinity at
// the end.
class Pin {
 public:
  explicit Pin(bool wanted) {
    if (!wanted) {
      return;
    }
    const cpu_set_t one = OnlyCpu(::sched_getcpu());
    pinned_ = ::sched_getaffinity(0, sizeof(saved_), &saved_) == 0 &&
              ::sched_setaffinity(0, sizeof(one), &one) == 0;
  }
  ~Pin() {
    if (pinned_) {
      ::sched_setaffinity(0, sizeof(saved_), &saved_);
    }
  }
  Pin(const Pin&) = delete;
  Pin& operator=(const Pin&) = delete;
  bool pinned() const { return pinned_; }

 private:
  bool pinned_ = false;
  cpu_set_t saved_{};
};

// The ring of one set-up (none for the system call), with what the set-up registers on it.
class SetupRing {
 public:
  explicit SetupRing(const Setup& s) : setup_(s) {
    if (s.extra == Extra::kSyscall) {
      return;
    }
    io_uring_params params{};
    params.flags = s.flags;
    const int ret = io_uring_queue_init_params(1, &ring_, &params);
    if (ret < 0) {
      error_ = kRefused + Errno("io_uring_queue_init_params", -ret);
      return;
    }
    up_ = true;
    int reg = 0;
    if (s.extra == Extra::kRegistered) {
      reg = io_uring_register_ring_fd(&ring_);
      reg = reg == 1 ? io_uring_register_files_sparse(&ring_, 2) : (reg < 0 ? reg : -EINVAL);
    } else if (s.extra == Extra::kPinned) {
      reg = AffineWorkers();  // before the first worker exists: affinity reaches new ones only
    }
    if (reg < 0) {
      error_ = kRefused + Errno(s.extra == Extra::kPinned ? "io_uring_register_iowq_aff"
                                                          : "registering the ring or files",
                                -reg);
    }
  }
  ~SetupRing() {
    if (up_) {
      io_uring_queue_exit(&ring_);
    }
  }
  SetupRing(const SetupRing&) = delete;
  SetupRing& operator=(const SetupRing&) = delete;

  const std::string& error() const { return error_; }

  // Restricts the io-wq workers made from now on for this thread to the CPU it is on.
  int AffineWorkers() {
    const cpu_set_t one = OnlyCpu(::sched_getcpu());
    return io_uring_register_iowq_aff(&ring_, sizeof(one), &one);
  }

  // Puts `fd` and `pipeOut` in the fixed file slots 0 and 1 (registered set-up only, untimed).
  int Register(int fd, int pipeOut) {
    if (setup_.extra != Extra::kRegistered) {
      return 0;
    }
    int fds[2] = {fd, pipeOut};
    const int ret = io_uring_register_files_update(&ring_, 0, fds, 2);
    return ret == 2 ? 0 : (ret < 0 ? ret : -EIO);
  }

  // The descriptor an entry names for `fd` (fixed slot `slot` when registered), and the flag of
  // an entry that names one.
  int File(int fd, int slot) const { return setup_.extra == Extra::kRegistered ? slot : fd; }
  unsigned FixedFile() const { return setup_.extra == Extra::kRegistered ? IOSQE_FIXED_FILE : 0U; }
  unsigned SpliceFlags() const {
    return SPLICE_F_MOVE | (setup_.extra == Extra::kRegistered ? SPLICE_F_FD_IN_FIXED : 0U);
  }

  // One synchronous submission of the entry that `prep` fills, with `sqeFlags` and the set-up's
  // own flags; its result (or the ring's error).
  template <typename Prep>
  long Run(unsigned sqeFlags, Prep prep) {
    if (setup_.extra == Extra::kAffinity) {
      const int ret = AffineWorkers();
      if (ret < 0) {
        return ret;
      }
    }
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    // The SQPOLL thread may post a completion before it hands back the entry that made it: the
    // next step waits for the entry (and pays for it, as a caller would).
    while (sqe == nullptr && (setup_.flags & IORING_SETUP_SQPOLL) != 0 &&
           io_uring_sqring_wait(&ring_) >= 0) {
      sqe = io_uring_get_sqe(&ring_);
    }
    if (sqe == nullptr) {
      return -EBUSY;
    }
    prep(sqe);
    sqe->flags = static_cast<uint8_t>(sqe->flags | sqeFlags | setup_.sqeFlags);
    int ret;
    do {
      ret = io_uring_submit_and_wait(&ring_, 1);
    } while (ret == -EINTR);
    io_uring_cqe* cqe = nullptr;
    do {
      ret = io_uring_wait_cqe(&ring_, &cqe);
    } while (ret == -EINTR);
    if (ret < 0) {
      return ret;
    }
    const int res = cqe->res;
    io_uring_cqe_seen(&ring_, cqe);
    return res;
  }

 private:
  const Setup& setup_;
  io_uring ring_{};
  bool up_ = false;
  std::string error_;
};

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

// One iteration of `s` as `setup` makes it, on `name` (a fresh name). Sets *took to the seconds
// of the step alone and *waits to the thread's voluntary context switches during it; returns 0
// or a negative errno.
long RunOnce(const Step& s, const Setup& setup, SetupRing& ring, Fixture& x,
             const std::string& name, double* took, long* waits) {
  const bool syscall = setup.extra == Extra::kSyscall;
  const Buffer& buffer = SharedBuffer(std::max<size_t>(s.bytes, 4096));
  const char* path = name.c_str();
  int fd = -1;
  if (s.op == Op::kWrite || s.op == Op::kSpliceOut) {
    fd = ::open(path, kCreate, 0666);
  } else if (s.op == Op::kUnlink) {
    const int made = ::open(path, kCreate, 0666);
    WriteAll(made, buffer.addr, 4096);
    ::close(made);
  }
  long res = 0;
  if (s.op == Op::kSpliceOut) {  // Filled in full, or the step would wait for bytes forever.
    loff_t at = 0;
    res = MoveAll(s.bytes, [&](size_t left, size_t) {
      return Sys(::splice(buffer.fd, &at, x.pipe[1], nullptr, left, SPLICE_F_MOVE));
    });
  }
  const int target = s.op == Op::kRead ? x.sourceFd : fd;
  if (res == 0 && !syscall && target >= 0) {
    res = ring.Register(target, x.pipe[0]);
  }
  // The step as the system call `sys` or, on the ring, the entry that `prep` fills; `fixed` is
  // the flag of an entry that names a descriptor, when registered.
  const unsigned fixed = ring.FixedFile();
  auto step = [&](unsigned flags, auto sys, auto prep) {
    return syscall ? Sys(sys()) : ring.Run(flags, prep);
  };
  const long switches = Switches();
  const double start = Now();
  if (res == 0) {
    switch (s.op) {
      case Op::kOpenCreate:
        res = step(
            0, [&] { return ::open(path, kCreate, 0666); },
            [&](io_uring_sqe* e) { io_uring_prep_openat(e, AT_FDCWD, path, kCreate, 0666); });
        fd = res >= 0 ? static_cast<int>(res) : -1;
        break;
      case Op::kWrite:
        res = MoveAll(s.bytes, [&](size_t left, size_t done) {
          const unsigned char* from = buffer.addr + done;
          return step(
              fixed, [&] { return ::write(fd, from, left); },
              [&](io_uring_sqe* e) {
                io_uring_prep_write(e, ring.File(fd, 0), from, static_cast<unsigned>(left),
                                    ~0ULL);  // file position
              });
        });
        break;
      case Op::kSpliceOut:
        res = MoveAll(s.bytes, [&](size_t left, size_t) {
          return step(
              fixed, [&] { return ::splice(x.pipe[0], nullptr, fd, nullptr, left, SPLICE_F_MOVE); },
              [&](io_uring_sqe* e) {
                io_uring_prep_splice(e, ring.File(x.pipe[0], 1), -1, ring.File(fd, 0), -1,
                                     static_cast<unsigned>(left), ring.SpliceFlags());
              });
        });
        break;
      case Op::kRead: {
        static thread_local unsigned char into[4 << 10];
        res = MoveAll(s.bytes, [&](size_t left, size_t done) {
          return step(
              fixed, [&] { return ::pread(x.sourceFd, into, left, static_cast<off_t>(done)); },
              [&](io_uring_sqe* e) {
                io_uring_prep_read(e, ring.File(x.sourceFd, 0), into, static_cast<unsigned>(left),
                                   done);
              });
        });
        break;
      }
      case Op::kUnlink:
        res = step(
            0, [&] { return ::unlink(path); },
            [&](io_uring_sqe* e) { io_uring_prep_unlinkat(e, AT_FDCWD, path, 0); });
        break;
      case Op::kNop:
      case Op::kNopAsync:
        res = ring.Run(s.op == Op::kNopAsync ? IOSQE_ASYNC : 0U,
                       [](io_uring_sqe* e) { io_uring_prep_nop(e); });
        break;
    }
  }
  *took = Now() - start;
  *waits = Switches() - switches;
  if (fd >= 0) {
    ::close(fd);
  }
  if (OnFileSystem(s) && s.op != Op::kRead) {
    ::unlink(path);
  }
  return res < 0 ? res : 0;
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
