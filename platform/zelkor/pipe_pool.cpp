#include "zelkor/pipe_pool.h"

#include <liburing.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <utility>

#include "sysio/process_incarnation.h"
#include "sysio/stdio_fds.h"
#include "zelkor/system_calls.h"

namespace zelkor {
namespace {

// Who `ring` is now; the caller's ring is up while its call runs.
RingIdentity IdentityOf(const io_uring* ring) {
  RingIdentity id;
  id.ring = ring;
  id.incarnation = sysio::ProcessIncarnation();
  id.ringFd = ring->ring_fd;
  id.mapping = ring->sq.ring_ptr;
  struct stat st {};
  if (sys::Fstat(ring->ring_fd, &st) == 0) {
    id.dev = st.st_dev;
    id.ino = st.st_ino;
  }
  return id;
}

bool SameRing(const RingIdentity& a, const RingIdentity& b) {
  return a.ring == b.ring && a.incarnation == b.incarnation && a.ringFd == b.ringFd &&
         a.mapping == b.mapping && a.dev == b.dev && a.ino == b.ino;
}

// Whether the ring that `owner` describes is still up in the process of incarnation `self`, asked
// without touching the ring's record, which may be gone: its descriptor is open on the same
// io_uring file, and its mapping is still mapped. A pair inherited over fork(2) is the parent's,
// whatever its ring.
bool StillUp(const RingIdentity& owner, uint64_t self) {
  if (owner.incarnation != self) {
    return false;
  }
  struct stat st {};
  if (sys::Fstat(owner.ringFd, &st) != 0 || st.st_dev != owner.dev || st.st_ino != owner.ino) {
    return false;
  }
  unsigned char resident = 0;
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return ::mincore(const_cast<void*>(owner.mapping), page, &resident) == 0;
}

bool IsEmpty(const PipePair& pair) {
  int held = 0;
  return sys::BytesHeld(pair.read.get(), &held) == 0 && held == 0;
}

// Whether both ends of `pair` are open, in the caller's table, on the pipe they were made on.
bool StillThePipe(const PipePair& pair) {
  for (const int fd : {pair.read.get(), pair.write.get()}) {
    struct stat st {};
    if (fd < 0 || sys::Fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_dev != pair.pipeDev ||
        st.st_ino != pair.pipeIno) {
      return false;
    }
  }
  return true;
}

// Closes a pair that is not kept: only descriptors shown to be its pipe. A number that names
// another file by now is someone else's descriptor, and is let go without a close.
void Discard(PipePair& pair) {
  if (pair.read.get() >= 0 && !StillThePipe(pair)) {
    (void)pair.read.Release();
    (void)pair.write.Release();
  }
  pair.read.Reset();
  pair.write.Reset();
}

// A pipe whose two ends are at 3 or above. It is made while placeholders hold whichever of 0-2
// the host has closed: an end there would take what a host thread writes to it, and a pipe whose
// write end the host writes to cannot even be closed safely (a write still under way when the
// read end goes raises SIGPIPE in the host). A pair is made once per ring, so the poll(2) that
// this costs does not show.
bool PipeAboveStdio(sysio::ScopedFd* read, sysio::ScopedFd* write) {
  int fds[2];
  {
    const sysio::StdioPlaceholders held;
    if (sys::Pipe2(fds, O_CLOEXEC) != 0) {
      return false;
    }
  }
  // Moved, should the host close a standard descriptor right now.
  *read = sysio::ScopedFd(sysio::MoveAboveStdio(fds[0]));
  *write = sysio::ScopedFd(sysio::MoveAboveStdio(fds[1]));
  return read->get() >= 0 && write->get() >= 0;
}

PipePair MakePair(const RingIdentity& owner, size_t roundBytes) {
  PipePair pair;
  sysio::ScopedFd read;
  sysio::ScopedFd write;
  if (!PipeAboveStdio(&read, &write)) {
    return pair;
  }
  // Larger rounds cost fewer calls; a smaller pipe (a lower system limit) still works.
  const int grown = sys::SetPipeSize(write.get(), static_cast<int>(roundBytes));
  const int capacity = grown > 0 ? grown : sys::PipeSize(write.get());
  struct stat st {};
  if (capacity <= 0 || sys::Fstat(read.get(), &st) != 0) {
    return pair;
  }
  pair.pipeDev = st.st_dev;
  pair.pipeIno = st.st_ino;
  pair.read = std::move(read);
  pair.write = std::move(write);
  pair.capacity = static_cast<size_t>(capacity);
  pair.owner = owner;
  return pair;
}

// The kept pairs. A call takes a pair of its ring out (the one given back last, whose pages are
// the likeliest to be warm) and gives it back once it is empty again, so no lock is held while
// bytes move and no pair is in two calls at once.
class PipePool {
 public:
  PipePair Take(io_uring* ring, size_t roundBytes) {
    const RingIdentity self = IdentityOf(ring);
    PipePair gone[kMaxPairs];  // Closed after the lock is released.
    PipePair mine;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      size_t latest = kMaxPairs;
      for (size_t i = 0; i < kMaxPairs; ++i) {
        const PipePair& slot = slots_[i];
        if (slot.read.get() < 0) {
          continue;
        }
        if (SameRing(slot.owner, self)) {
          if (latest == kMaxPairs || slot.lastUsed > slots_[latest].lastUsed) {
            latest = i;
          }
        } else if (slot.owner.ring == ring || !StillUp(slot.owner, self.incarnation)) {
          gone[i] = std::move(slots_[i]);  // A ring at this address before, or a ring that is gone.
        }
      }
      if (latest < kMaxPairs) {
        mine = std::move(slots_[latest]);
      }
    }
    for (PipePair& pair : gone) {
      Discard(pair);
    }
    if (mine.read.get() >= 0) {
      if (StillThePipe(mine) && IsEmpty(mine)) {
        return mine;
      }
      Discard(mine);  // A pair with bytes left, or one whose numbers are not its pipe's now.
    }
    return MakePair(self, roundBytes);
  }

  // Into a free slot, or in place of the pair that has gone unused the longest.
  void Keep(PipePair pair) {
    PipePair evicted;  // Closed after the lock is released.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      size_t slot = 0;
      for (size_t i = 0; i < kMaxPairs; ++i) {
        if (slots_[i].read.get() < 0) {
          slot = i;
          break;
        }
        if (slots_[i].lastUsed < slots_[slot].lastUsed) {
          slot = i;
        }
      }
      evicted = std::move(slots_[slot]);
      pair.lastUsed = ++uses_;
      slots_[slot] = std::move(pair);
    }
    Discard(evicted);
  }

  // A fork waits until no thread is inside the pool (see names.cpp for the order of the
  // handlers), so that the child's copy is whole.
  void LockForFork() { mutex_.lock(); }
  void UnlockAfterFork() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
  PipePair slots_[kMaxPairs];
  uint64_t uses_ = 0;
};

PipePool& Pool() {
  static auto* pool = new PipePool;  // Never destroyed: calls may still come during exit.
  return *pool;
}

[[maybe_unused]] const bool g_forkHandlers =
    ::pthread_atfork([] { Pool().LockForFork(); }, [] { Pool().UnlockAfterFork(); },
                     [] { Pool().UnlockAfterFork(); }) == 0;

}  // namespace

PipePair TakePipePair(io_uring* ring, size_t roundBytes, bool sharesLeadersTable) {
  // A clone(2) child that shares this memory is another process: the pool's numbers are not its.
  if (!sharesLeadersTable || !sysio::IncarnationIsThisProcess()) {
    return MakePair(RingIdentity{}, roundBytes);
  }
  PipePair pair = Pool().Take(ring, roundBytes);
  pair.pooled = true;
  return pair;
}

void KeepPipePair(PipePair pair, bool empty) {
  if (empty && pair.pooled && pair.read.get() >= 0) {
    Pool().Keep(std::move(pair));
  } else if (pair.pooled) {
    Discard(pair);
  }
}

}  // namespace zelkor
