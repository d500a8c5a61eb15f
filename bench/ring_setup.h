// The ring set-ups that bench/ring_setup_bench.cpp measures: one-entry io_uring rings made
// with liburing directly (the ring library's own forms refuse an SQPOLL ring), each with what
// its set-up registers, and a synchronous submission on one.
#ifndef FILE_OPERATE_BENCH_RING_SETUP_H_
#define FILE_OPERATE_BENCH_RING_SETUP_H_

#include <liburing.h>
#include <sched.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace bench {

// The prefix of the error a row reports when this kernel refuses its set-up: .ci/bench_smoke.sh
// lets such rows pass, and the report shows "—" for them.
inline constexpr char kRefused[] = "set-up refused by this kernel: ";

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

// "<what>: <strerror(err)>".
std::string Errno(const std::string& what, int err);

// When `wanted`, pins the calling thread to the CPU it is on, and gives it back its affinity at
// the end.
class Pin {
 public:
  explicit Pin(bool wanted);
  ~Pin();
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
  explicit SetupRing(const Setup& s);
  ~SetupRing();
  SetupRing(const SetupRing&) = delete;
  SetupRing& operator=(const SetupRing&) = delete;

  // Empty, or why the set-up could not be made (starting with kRefused when the kernel refused
  // it).
  const std::string& error() const { return error_; }

  // Restricts the io-wq workers made from now on for this thread to the CPU it is on.
  int AffineWorkers();

  // Puts `fd` and `pipeOut` in the fixed file slots 0 and 1 (registered set-up only, untimed).
  int Register(int fd, int pipeOut);

  // The descriptor an entry names for `fd` (fixed slot `slot` when registered), and the flags of
  // an entry that names one.
  int File(int fd, int slot) const { return registered() ? slot : fd; }
  unsigned FixedFile() const { return registered() ? IOSQE_FIXED_FILE : 0U; }
  unsigned SpliceFlags() const {
    return SPLICE_F_MOVE | (registered() ? SPLICE_F_FD_IN_FIXED : 0U);
  }

  // One synchronous submission of the entry that `prep` fills, with `sqeFlags` and the set-up's
  // own flags; its result, or the ring's negative errno.
  template <typename Prep>
  long Run(unsigned sqeFlags, Prep prep) {
    io_uring_sqe* sqe = nullptr;
    const int got = NextEntry(&sqe);
    if (got < 0) {
      return got;
    }
    prep(sqe);
    sqe->flags = static_cast<uint8_t>(sqe->flags | sqeFlags | setup_.sqeFlags);
    return SubmitAndReap();
  }

 private:
  bool registered() const { return setup_.extra == Extra::kRegistered; }
  // Affines the workers first for the affinity set-up; then the free entry, or a negative errno.
  int NextEntry(io_uring_sqe** sqe);
  // Submits the entry that NextEntry gave, waits for its completion: its result.
  long SubmitAndReap();

  const Setup& setup_;
  io_uring ring_{};
  bool up_ = false;
  std::string error_;
};

}  // namespace bench

#endif  // FILE_OPERATE_BENCH_RING_SETUP_H_
