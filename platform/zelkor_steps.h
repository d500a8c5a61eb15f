// The steps of the ring library's calls, each a drop-in for one system call: it takes the
// caller's ring first, then the system call's own arguments, and returns what the system call
// returns, -1 with errno set on failure. A route writes `zelkor::Splice(ring, ...)` where it
// would write `::splice(...)`, and the step runs where the route table (zelkor_step_table.cpp)
// says: as one submission on `ring`, waited for to its completion, or as the system call itself.
//
// On the ring a step keeps the system call's semantics: a splice or read with an offset moves
// it by what moved, a read with RWF_NOWAIT comes back -1/EAGAIN instead of waiting (the kernel
// never hands it to a worker), and a step waits on nothing that the system call would not wait
// on. How a ring step can fail where the system call would not:
//   - the ring itself fails (the submission is refused, or the ring still holds entries of its
//     owner that were never submitted): -1 with that errno (EBUSY for the entries), and nothing
//     stays queued, so the caller's usual failure handling applies (a short write falls back to
//     standard I/O, a failed open to its fallback). Close is the exception: a descriptor must be
//     released whatever happens, so a close whose submission fails is made with close(2);
//   - a ring set up with IORING_SETUP_SQPOLL or IORING_SETUP_IOPOLL, or none (null): -1/EINVAL
//     from a ring form (the service's rings have no flags); a close is made with close(2) here
//     too, and the table-driven steps below run every step of a null ring as the system call.
// A step that this kernel lacks (probed once per process) runs as the system call, and so do the
// arguments that the ring would read differently (see zelkor_step_forms.h). A ring stays usable
// after any failure of a request on it. The caller's serialisation rule holds: one call at a time
// per ring; steps on different rings may run at the same time.
#ifndef FILE_OPERATE_PLATFORM_ZELKOR_STEPS_H_
#define FILE_OPERATE_PLATFORM_ZELKOR_STEPS_H_

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct io_uring;

namespace zelkor {

// The rows of the route table.
enum class Step : uint8_t {
  kOpenCreate,  // openat without O_PATH: the "w" open (creating, truncating)
  kOpenPath,    // openat with O_PATH: the "r" open before a removal
  kSpliceIn,    // splice with an input offset: a file or memfd into a pipe
  kSpliceOut,   // splice without one: a pipe out to a file
  kWrite,       // write(2) from an address at the file position
  kRead,        // preadv2(2) of one buffer, at an offset or at the position
  kClose,       // close(2)
  kUnlink,      // unlinkat(2), with or without AT_REMOVEDIR
};
constexpr int kStepCount = 8;

// Where a step runs.
enum class Where : uint8_t { kDirect, kRing };

// The file system of the descriptor whose bytes a step moves (the destination of a write or a
// splice, the source of a read), as far as the route table tells file systems apart.
enum class Fs : uint8_t {
  kOther,  // not asked, or a file system that was not measured
  kExt4,   // the disk's file system in the measurements
  kTmpfs,
};
constexpr int kFsCount = 3;

// Where `step` runs for `bytes` (the step's byte count; 0 for opens, closes and unlinks) on a
// descriptor of file system `fs`. The one place that decides it is the table in
// zelkor_step_table.cpp; a build with FILE_OPERATE_RING_STEPS=ON puts every step on the ring.
Where RouteOf(Step step, Fs fs, uint64_t bytes);

// The file system of `fd` for RouteOf. Asks the kernel (one fstatfs) only when the table tells
// file systems apart for some step, else returns Fs::kOther at once. A route asks once per
// destination, right after opening it, and passes the answer to every step on it.
Fs FileSystemOf(int fd);

// Whether both splice steps run on the ring for a write of `bytes` into a file of `fs`. sendfile(2)
// has no ring form, so a write of up to 64 KiB from a file, which sendfile serves otherwise,
// then takes the pipe pair of the ring too, and every byte moves through a ring submission.
bool SplicesOnRing(Fs fs, uint64_t bytes);

// The table-driven steps. `fs` is what FileSystemOf said of the file that the step works on (the
// destination of a write or splice, the source of a read, the file closed or removed, the
// directory opened in when the route knows it); Fs::kOther when the route did not ask.
int OpenAt(io_uring* ring, int dirfd, const char* path, int flags, mode_t mode, Fs fs = Fs::kOther);
ssize_t Splice(io_uring* ring, int fdIn, loff_t* offIn, int fdOut, loff_t* offOut, size_t len,
               unsigned int flags, Fs fs = Fs::kOther);
ssize_t Write(io_uring* ring, int fd, const void* buf, size_t count, Fs fs = Fs::kOther);
// preadv2(fd, {buf, count}, 1, offset, flags): offset -1 reads at the file position.
ssize_t Read(io_uring* ring, int fd, void* buf, size_t count, off_t offset, int flags,
             Fs fs = Fs::kOther);
int Close(io_uring* ring, int fd, Fs fs = Fs::kOther);
int UnlinkAt(io_uring* ring, int dirfd, const char* path, int flags, Fs fs = Fs::kOther);

}  // namespace zelkor

#endif  // FILE_OPERATE_PLATFORM_ZELKOR_STEPS_H_
