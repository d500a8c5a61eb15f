// The pipe pairs through which the write splices a file's pages into a file, kept between calls
// for the ring that used them: making one per call (pipe2, growing it to 1 MiB, two closes) costs
// several system calls more than the checks below (docs/performance.md gives the figures).
//
// A call takes a pair out of the pool and gives it back when it is done, so no two calls ever
// use one pair, and calls that run at once on one ring each have a pair of their own. At most
// kMaxPairs pairs are kept; a pair given back to a full pool takes the place of the one that has
// gone unused the longest.
//
// A pair is reused only while it is known to be safe:
//   - its descriptors are still open, in the caller's table, on the very pipe they were made on
//     (device and inode): a pair is kept only for callers in the thread group leader's table, of
//     the process that it was made in (never a pair inherited over fork(2), whatever the pids,
//     nor one of a clone(2) child that shares this memory); a number that names another file by
//     now is never used, nor closed;
//   - it is empty (FIONREAD on its read end says 0); a pair with bytes left is closed;
//   - the ring it was kept for is still up: the ring's descriptor still open on the same io_uring
//     file, its mapping still there. Each take checks every kept pair and closes those whose ring
//     is gone.
// What remains: a pair whose ring went away (io_uring_queue_exit) stays open until the next take
// of any ring in the process. On a kernel that gives every ring the same inode, a ring set up at
// the address, descriptor number and mapping address of one that is gone takes that ring's
// (empty) pairs over.
#ifndef FILE_OPERATE_PLATFORM_ZELKOR_PIPE_POOL_H_
#define FILE_OPERATE_PLATFORM_ZELKOR_PIPE_POOL_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "sysio/scoped_fd.h"

struct io_uring;

namespace zelkor {

// The ring that a pair was kept for, as it was when the pair was taken.
struct RingIdentity {
  const io_uring* ring = nullptr;
  uint64_t incarnation = 0;  // of the process that took it (process_incarnation.h)
  int ringFd = -1;
  const void* mapping = nullptr;
  dev_t dev = 0;
  ino_t ino = 0;
};

struct PipePair {
  sysio::ScopedFd read;
  sysio::ScopedFd write;
  size_t capacity = 0;
  dev_t pipeDev = 0;  // the pipe that both ends are open on
  ino_t pipeIno = 0;
  RingIdentity owner;
  uint64_t lastUsed = 0;  // when it was last given back, in the pool's own count
  bool pooled = false;    // taken from the pool or to be kept there; else closed after its call
};

constexpr size_t kMaxPairs = 8;

// An empty pair kept for `ring`, or a new one (each end at 3 or above, close-on-exec, grown to
// `roundBytes` where the system allows). A pair whose read end is -1 means no pipe could be made.
// The kept pairs are descriptors of the thread group leader's table: a caller that does not share
// it (`sharesLeadersTable` false, see caller_context.h) gets a new pair of its own, which is never
// kept.
PipePair TakePipePair(io_uring* ring, size_t roundBytes, bool sharesLeadersTable);

// Gives `pair` back: kept for the next take of its ring when `empty`; closed otherwise.
void KeepPipePair(PipePair pair, bool empty);

}  // namespace zelkor

#endif  // FILE_OPERATE_PLATFORM_ZELKOR_PIPE_POOL_H_
