// The ring form of each step: one request on the caller's ring, submitted once and waited for to
// its own completion (see step_forms.h for what each form keeps of the system call).
#include "zelkor/step_forms.h"

#include <liburing.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "sysio/stdio_fds.h"
#include "zelkor/system_calls.h"

namespace zelkor {
namespace {

// The splice flags of splice(2); the ring reads any other bit as SPLICE_F_FD_IN_FIXED.
constexpr unsigned int kSpliceFlags =
    SPLICE_F_MOVE | SPLICE_F_NONBLOCK | SPLICE_F_MORE | SPLICE_F_GIFT;

// Ring flags under which a request is not submitted and reaped as below: with SQPOLL a kernel
// thread takes the entries on its own, with IOPOLL only O_DIRECT requests complete.
constexpr unsigned kUnusableRingFlags = IORING_SETUP_SQPOLL | IORING_SETUP_IOPOLL;

// Tags of this library's requests: a marker in the high half, so that a completion of the
// ring's owner (often tagged 0 or a pointer) is never taken for one of ours, and a count below.
constexpr uint64_t kTagMarker = uint64_t{0x5a454c4b} << 32;  // "ZELK"
std::atomic<uint32_t> g_nextTag{0};

uint64_t NextTag() { return kTagMarker | g_nextTag.fetch_add(1, std::memory_order_relaxed); }

// The opcodes of this kernel, asked once per process on a ring of the library's own: a caller's
// ring may refuse the probe (its restrictions allow no registration), and what one caller's ring
// allows must not decide for the others. The probe's ring lives only for the question; it is set
// up while placeholders hold whichever of 0-2 the host has closed. A failed probe leaves every
// step on the system call.
io_uring_probe* ProbeKernel() {
  const sysio::StdioPlaceholders held;
  return io_uring_get_probe();
}

// The probe: 0 until first asked for, kNoProbe where it failed, else the kernel's answer. No lock
// guards the asking: a fork(2) while another thread asks (that thread is not in the child) must
// not leave the child waiting on it. Threads that ask at once each probe, and the first to
// publish its answer wins.
constexpr uintptr_t kNoProbe = 1;
std::atomic<uintptr_t> g_probe{0};

const io_uring_probe* Probe() {
  uintptr_t known = g_probe.load(std::memory_order_acquire);
  if (known == 0) {
    io_uring_probe* fresh = ProbeKernel();
    const uintptr_t answer = fresh != nullptr ? reinterpret_cast<uintptr_t>(fresh) : kNoProbe;
    if (g_probe.compare_exchange_strong(known, answer, std::memory_order_acq_rel)) {
      known = answer;
    } else if (fresh != nullptr) {
      io_uring_free_probe(fresh);
    }
  }
  return known == kNoProbe ? nullptr : reinterpret_cast<const io_uring_probe*>(known);
}

bool KernelHas(int opcode) {
  const io_uring_probe* probe = Probe();  // Kept for the process.
  return probe != nullptr && io_uring_opcode_supported(probe, opcode) != 0;
}

// What became of one request.
struct Outcome {
  bool taken = false;  // the kernel took it: `res` is its completion's result
  int res = 0;         // the completion's result, or -errno of the ring when not taken
};

// Completions already on the ring when a call begins cannot be ours (no request of ours outlives
// its call): the owner's, or left over. They are dropped, without a system call, so that the
// small completion queue of a one-entry ring has room for ours.
void DropWaitingCompletions(io_uring* ring) {
  const unsigned ready = io_uring_cq_ready(ring);
  if (ready != 0) {
    io_uring_cq_advance(ring, ready);
  }
}

// Whether the kernel has consumed the submission queue up to `end` (the local tail just past
// our entry).
bool ConsumedUpTo(io_uring* ring, unsigned end) {
  const unsigned head = io_uring_smp_load_acquire(ring->sq.khead);
  return static_cast<int>(head - end) >= 0;
}

// Takes back an entry that the kernel did not consume: liburing advanced its local tail when it
// handed the entry out and published it to the kernel's tail when it tried to submit, so both go
// back to the kernel's head. Only the caller uses the ring now, and without SQPOLL the kernel
// reads the tail only inside io_uring_enter, so nothing can take the entry meanwhile.
void Unqueue(io_uring* ring) {
  const unsigned head = io_uring_smp_load_acquire(ring->sq.khead);
  ring->sq.sqe_tail = head;
  ring->sq.sqe_head = head;
  io_uring_smp_store_release(ring->sq.ktail, head);
}

// Waits for the completion tagged `tag` and takes it, dropping any other. Our request is in the
// kernel's hands, so the wait goes on until it completes: a wait interrupted by a signal is
// resumed, and one that fails otherwise is tried again after yielding.
int AwaitCompletion(io_uring* ring, uint64_t tag) {
  for (;;) {
    io_uring_cqe* cqe = nullptr;
    const int ret = io_uring_wait_cqe(ring, &cqe);
    if (ret < 0 || cqe == nullptr) {
      if (ret != -EINTR) {
        ::sched_yield();
      }
      continue;
    }
    const bool ours = cqe->user_data == tag;
    const int res = cqe->res;
    io_uring_cqe_seen(ring, cqe);
    if (ours) {
      return res;
    }
  }
}

// A ring inherited over fork(2) shares its queues with the other process, but not the ring
// library's record of them: when the other process submitted meanwhile, the kernel's head is past
// the record's tail. With nothing queued (the kernel's tail at its head), the record is brought
// up to the kernel's head; otherwise every later submission would count the other process's
// entries as ours still to submit, and the ring would be unusable here.
void CatchUpWithKernel(io_uring* ring) {
  const unsigned head = io_uring_smp_load_acquire(ring->sq.khead);
  if (static_cast<int>(ring->sq.sqe_tail - head) < 0 &&
      io_uring_smp_load_acquire(ring->sq.ktail) == head) {
    ring->sq.sqe_tail = head;
    ring->sq.sqe_head = head;
  }
}

// Runs the request that `prep` fills in as one submission on `ring` and waits for its completion.
template <typename Prep>
Outcome RunOnRing(io_uring* ring, Prep prep) {
  Outcome out;
  DropWaitingCompletions(ring);
  CatchUpWithKernel(ring);
  // Entries that the owner prepared but never submitted would be submitted with ours.
  if (io_uring_sq_ready(ring) != 0) {
    out.res = -EBUSY;
    return out;
  }
  io_uring_sqe* sqe = io_uring_get_sqe(ring);
  if (sqe == nullptr) {
    out.res = -EBUSY;
    return out;
  }
  prep(sqe);
  const uint64_t tag = NextTag();
  io_uring_sqe_set_data64(sqe, tag);
  const unsigned end = ring->sq.sqe_tail;
  for (;;) {
    const int ret = io_uring_submit_and_wait(ring, 1);
    if (ConsumedUpTo(ring, end)) {
      break;  // Submitted (whatever the wait that came with it returned).
    }
    if (ret == -EINTR) {
      continue;  // Interrupted before the kernel took the entry: it is still queued.
    }
    Unqueue(ring);
    // The ring took nothing: it refused the submission, or (returning 0) its descriptor names
    // another ring now. EAGAIN would read as "nothing to move right now" to a caller that moves
    // bytes, so a ring that could not take the request says EBUSY instead.
    out.res = ret < 0 && ret != -EAGAIN ? ret : -EBUSY;
    return out;
  }
  out.taken = true;
  out.res = AwaitCompletion(ring, tag);
  return out;
}

// Whether a ring form may use `ring` for `opcode`. False with errno set (EINVAL) for a ring that
// this library cannot submit to; false with *direct set when the kernel lacks the opcode.
bool RingTakes(io_uring* ring, int opcode, bool* direct) {
  *direct = false;
  if (ring == nullptr || (ring->flags & kUnusableRingFlags) != 0) {
    errno = EINVAL;
    return false;
  }
  if (!KernelHas(opcode)) {
    *direct = true;
    return false;
  }
  return true;
}

// Whether a read or write on `fd` that found nothing to move would wait on the ring where the
// system call fails with EAGAIN: the ring polls a file that it can poll (a pipe, a socket, a
// terminal, an eventfd) until it is ready, whatever the descriptor's O_NONBLOCK says, unless the
// file cannot read or write without waiting at all (6.1's pipes). Such a step runs as the system
// call, which keeps O_NONBLOCK on every kernel. A regular file or block device has nothing to
// wait for, and a request with RWF_NOWAIT is never waited for.
bool NonblockingPollable(int fd) {
  const int status = sys::StatusFlags(fd);
  if (status < 0 || (status & O_NONBLOCK) == 0) {
    return false;  // A bad descriptor fails on the ring as it does in the system call.
  }
  struct stat st {};
  return sys::Fstat(fd, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode);
}

// Whether the kernel took the request but cancelled it before it ran (ECANCELED): this library
// cancels nothing, but 6.1 was seen to cancel a write so while signals kept landing in the
// submitting thread. Nothing of such a request was done, so the step is made as the system call,
// which never fails so.
bool CancelledUnrun(const Outcome& out) { return out.taken && out.res == -ECANCELED; }

// A completion's result in the system call's convention.
ssize_t AsSystemCall(const Outcome& out) {
  if (out.res < 0) {
    errno = -out.res;
    return -1;
  }
  return out.res;
}

// The byte count of one request: the ring's is 32 bits wide, and the kernel moves at most
// MAX_RW_COUNT (just under 2 GiB) per call either way.
unsigned RequestBytes(size_t count) {
  return count > UINT_MAX ? UINT_MAX : static_cast<unsigned>(count);
}

}  // namespace

namespace ring {

int OpenAt(io_uring* ring, int dirfd, const char* path, int flags, mode_t mode) {
  bool direct = false;
  if (!RingTakes(ring, IORING_OP_OPENAT, &direct)) {
    return direct ? direct::OpenAt(ring, dirfd, path, flags, mode) : -1;
  }
  const Outcome out = RunOnRing(
      ring, [&](io_uring_sqe* sqe) { io_uring_prep_openat(sqe, dirfd, path, flags, mode); });
  if (CancelledUnrun(out)) {
    return direct::OpenAt(ring, dirfd, path, flags, mode);
  }
  return static_cast<int>(AsSystemCall(out));
}

ssize_t Splice(io_uring* ring, int fdIn, loff_t* offIn, int fdOut, loff_t* offOut, size_t len,
               unsigned int flags) {
  bool direct = false;
  const bool asRing = RingTakes(ring, IORING_OP_SPLICE, &direct);
  if (!asRing && !direct) {
    return -1;
  }
  if (!asRing || (offIn != nullptr && *offIn < 0) || (offOut != nullptr && *offOut < 0) ||
      (flags & ~kSpliceFlags) != 0) {
    return direct::Splice(ring, fdIn, offIn, fdOut, offOut, len, flags);
  }
  const Outcome out = RunOnRing(ring, [&](io_uring_sqe* sqe) {
    io_uring_prep_splice(sqe, fdIn, offIn != nullptr ? *offIn : -1, fdOut,
                         offOut != nullptr ? *offOut : -1, RequestBytes(len), flags);
  });
  if (CancelledUnrun(out)) {
    return direct::Splice(ring, fdIn, offIn, fdOut, offOut, len, flags);
  }
  if (out.res > 0) {
    // splice(2) moves the offsets it was given by what moved; the ring works on copies.
    if (offIn != nullptr) {
      *offIn += out.res;
    }
    if (offOut != nullptr) {
      *offOut += out.res;
    }
  }
  return AsSystemCall(out);
}

ssize_t Write(io_uring* ring, int fd, const void* buf, size_t count) {
  bool direct = false;
  if (!RingTakes(ring, IORING_OP_WRITE, &direct)) {
    return direct ? direct::Write(ring, fd, buf, count) : -1;
  }
  // A write at the file position (offset -1) that the kernel cuts short (at the file size limit)
  // leaves the position where it was on this kernel, so the next write would write the same
  // bytes again. So a file is written at its position as an explicit offset, and the position
  // moved past what was written, as write(2) moves it; a pipe or socket has no position.
  off_t at = sys::Lseek(fd, 0, SEEK_CUR);
  if (at < 0 && errno != ESPIPE) {
    return -1;
  }
  if (at < 0 && ((ring->features & IORING_FEAT_RW_CUR_POS) == 0 || NonblockingPollable(fd))) {
    // Offset -1 would not mean "no position"; or the ring would wait where write(2) would not.
    return direct::Write(ring, fd, buf, count);
  }
  const Outcome out = RunOnRing(ring, [&](io_uring_sqe* sqe) {
    io_uring_prep_write(sqe, fd, buf, RequestBytes(count), static_cast<uint64_t>(at < 0 ? -1 : at));
  });
  if (CancelledUnrun(out)) {
    return direct::Write(ring, fd, buf, count);  // The position has not moved.
  }
  if (out.res > 0 && at >= 0) {
    at += out.res;
    sys::Lseek(fd, at, SEEK_SET);
  }
  return AsSystemCall(out);
}

ssize_t Read(io_uring* ring, int fd, void* buf, size_t count, off_t offset, int flags) {
  bool direct = false;
  const bool asRing = RingTakes(ring, IORING_OP_READ, &direct);
  if (!asRing && !direct) {
    return -1;
  }
  if (!asRing || offset < -1 ||
      (offset == -1 && ((ring->features & IORING_FEAT_RW_CUR_POS) == 0 ||
                        ((flags & RWF_NOWAIT) == 0 && NonblockingPollable(fd))))) {
    return direct::Read(ring, fd, buf, count, offset, flags);
  }
  if (offset >= 0 && direct::Read(ring, fd, nullptr, 0, offset, 0) < 0) {
    return -1;  // No reading at an offset here (ESPIPE), or none at all: as preadv2 says.
  }
  const Outcome out = RunOnRing(ring, [&](io_uring_sqe* sqe) {
    io_uring_prep_read(sqe, fd, buf, RequestBytes(count), static_cast<uint64_t>(offset));
    sqe->rw_flags = flags;
  });
  if (CancelledUnrun(out)) {
    return direct::Read(ring, fd, buf, count, offset, flags);
  }
  return AsSystemCall(out);
}

// Whether a close that the kernel took failed before it ran: the ring's restrictions refused
// the opcode (EACCES), the kernel did not know or accept the request (EINVAL, EOPNOTSUPP), or it
// was cancelled before it ran (ECANCELED). A close that ran gives 0, EBADF for a descriptor that
// was not open, or the error of the file's flush, after which the descriptor is gone as well.
bool CloseNeverRan(int res) {
  return res == -EACCES || res == -EINVAL || res == -EOPNOTSUPP || res == -ECANCELED;
}

int Close(io_uring* ring, int fd) {
  bool direct = false;
  if (!RingTakes(ring, IORING_OP_CLOSE, &direct)) {
    return direct::Close(ring, fd);  // Released whatever the ring can do.
  }
  const Outcome out = RunOnRing(ring, [&](io_uring_sqe* sqe) { io_uring_prep_close(sqe, fd); });
  // A close that ran is never made again: the number may name another file by now.
  if (!out.taken || CloseNeverRan(out.res)) {
    return direct::Close(ring, fd);
  }
  return static_cast<int>(AsSystemCall(out));
}

int UnlinkAt(io_uring* ring, int dirfd, const char* path, int flags) {
  bool direct = false;
  if (!RingTakes(ring, IORING_OP_UNLINKAT, &direct)) {
    return direct ? direct::UnlinkAt(ring, dirfd, path, flags) : -1;
  }
  const Outcome out =
      RunOnRing(ring, [&](io_uring_sqe* sqe) { io_uring_prep_unlinkat(sqe, dirfd, path, flags); });
  if (CancelledUnrun(out)) {
    return direct::UnlinkAt(ring, dirfd, path, flags);
  }
  return static_cast<int>(AsSystemCall(out));
}

}  // namespace ring
}  // namespace zelkor
