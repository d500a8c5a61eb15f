#include "zelkor_pipe_pool.h"

#include <liburing.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <utility>

#include "process_incarnation.h"
#include "zelkor_step_forms.h"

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
  if (direct::Fstat(ring->ring_fd, &st) == 0) {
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
  if (direct::Fstat(owner.ringFd, &st) != 0 || st.st_dev != owner.dev || st.st_ino != owner.ino) {
    return false;
  }
  unsigned char resident = 0;
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return ::mincore(const_cast<void*>(owner.mapping), page, &resident) == 0;
}

bool IsEmpty(const PipePair& pair) {
  int held = 0;
  return direct::BytesHeld(pair.read.get(), &held) == 0 && held == 0;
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
    if (direct::Pipe2(fds, O_CLOEXEC) != 0) {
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
  const int grown = direct::SetPipeSize(write.get(), static_cast<int>(roundBytes));
  const int capacity = grown > 0 ? grown : direct::PipeSize(write.get());
  if (capacity <= 0) {
    return pair;
  }
  pair.read = std::move(read);
  pair.write = std::move(write);
  pair.capacity = static_cast<size_t>(capacity);
  pair.owner = owner;
  return pair;
}

// The kept pairs, at most one per ring. A call takes its ring's pair out and puts it back when it
// is empty again, so no lock is held while bytes move.
class PipePool {
 public:
  PipePair Take(io_uring* ring, size_t roundBytes) {
    const RingIdentity self = IdentityOf(ring);
    PipePair gone[kMaxPairs];  // Closed after the lock is released.
    PipePair mine;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (size_t i = 0; i < kMaxPairs; ++i) {
        PipePair& slot = slots_[i];
        if (slot.read.get() < 0) {
          continue;
        }
        if (SameRing(slot.owner, self)) {
          mine = std::move(slot);
        } else if (slot.owner.ring == ring || !StillUp(slot.owner, self.incarnation)) {
          gone[i] = std::move(slot);  // A ring at this address before, or a ring that is gone.
        }
      }
    }
    if (mine.read.get() >= 0 && IsEmpty(mine)) {
      return mine;
    }
    return MakePair(self, roundBytes);  // A pair that was not empty is closed on the way out.
  }

  void Keep(PipePair pair) {
    PipePair evicted;  // Closed after the lock is released.
    std::lock_guard<std::mutex> lock(mutex_);
    size_t slot = kMaxPairs;
    for (size_t i = 0; i < kMaxPairs && slot == kMaxPairs; ++i) {
      if (slots_[i].read.get() < 0 || slots_[i].owner.ring == pair.owner.ring) {
        slot = i;
      }
    }
    if (slot == kMaxPairs) {
      slot = next_;  // All kept for other rings: give up the oldest.
      next_ = (next_ + 1) % kMaxPairs;
    }
    evicted = std::move(slots_[slot]);
    slots_[slot] = std::move(pair);
  }

 private:
  std::mutex mutex_;
  PipePair slots_[kMaxPairs];
  size_t next_ = 0;
};

PipePool& Pool() {
  static auto* pool = new PipePool;  // Never destroyed: calls may still come during exit.
  return *pool;
}

}  // namespace

PipePair TakePipePair(io_uring* ring, size_t roundBytes, bool sharesLeadersTable) {
  if (!sharesLeadersTable) {
    return MakePair(RingIdentity{}, roundBytes);
  }
  PipePair pair = Pool().Take(ring, roundBytes);
  pair.pooled = true;
  return pair;
}

void KeepPipePair(PipePair pair, bool empty) {
  if (empty && pair.pooled && pair.read.get() >= 0) {
    Pool().Keep(std::move(pair));
  }
}

}  // namespace zelkor
