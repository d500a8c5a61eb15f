// The name table: entries in a few shards by descriptor number, each shard a short list under a
// mutex of its own that is held only while the list is read or changed, never across a look at a
// file (a stat may wait on its file system, and no other caller may wait with it). Each call makes
// one pass over its shard. Nearly every entry met is the calling thread's own, which the table
// tells without a system call; another thread's entry at the same number costs a kcmp(2) or two
// to tell whether the two share a table.
#include "zelkor/names.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "sysio/process_incarnation.h"
#include "zelkor/caller_context.h"

extern "C" {
extern void* __libc_stack_end;  // glibc's: where the main thread's stack began
}

namespace zelkor {
namespace {

constexpr unsigned kShards = 16;

// The thread that opened a descriptor, in the process that it opened it in: its descriptor table,
// as far as a thread can be asked for it.
struct Owner {
  uint64_t incarnation = 0;
  pid_t tid = 0;
};

// Where the stack that the caller runs on (at `sp`) lies, [lo, hi), if it is its thread's own: the
// main thread's, the 8 MiB below where that began, or else the calling thread's as pthread_create
// made it (pthread_getattr_np, which looks nothing up for such a thread). Empty where `sp` is on
// neither.
void StackOf(uintptr_t sp, uintptr_t* lo, uintptr_t* hi) {
  const auto top = reinterpret_cast<uintptr_t>(__libc_stack_end);
  *lo = top - (8U << 20);
  *hi = top + 4096;
  if (*lo <= sp && sp < *hi) {
    return;
  }
  *lo = *hi = 0;
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) {
    return;
  }
  void* base = nullptr;
  size_t size = 0;
  if (::pthread_attr_getstack(&attr, &base, &size) == 0) {
    *lo = reinterpret_cast<uintptr_t>(base);
    *hi = *lo + size;
  }
  ::pthread_attr_destroy(&attr);
}

// The calling thread's id, kept in its thread-local storage together with where its stack lies,
// and used only by a caller that runs on that stack: a clone(2) child that shares the memory and
// the thread-local storage of the thread that made it (glibc's clone() without CLONE_SETTLS) runs
// on a stack of its own, and asks for its own id (gettid(2)), as does a signal handler on an
// alternate stack. The fields are atomics because such a child reads them while the thread may
// be writing them.
pid_t CallerTid() {
  struct Kept {
    std::atomic<pid_t> tid{0};
    std::atomic<uintptr_t> lo{0};
    std::atomic<uintptr_t> hi{0};
  };
  thread_local Kept kept;
  const auto sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const pid_t cached = kept.tid.load(std::memory_order_acquire);
  if (cached != 0 && kept.lo.load(std::memory_order_relaxed) <= sp &&
      sp < kept.hi.load(std::memory_order_relaxed)) {
    return cached;
  }
  const pid_t tid = ::gettid();
  if (cached == 0) {
    uintptr_t lo = 0;
    uintptr_t hi = 0;
    StackOf(sp, &lo, &hi);
    if (lo <= sp && sp < hi) {
      kept.lo.store(lo, std::memory_order_relaxed);
      kept.hi.store(hi, std::memory_order_relaxed);
      kept.tid.store(tid, std::memory_order_release);
    }
  }
  return tid;
}

// The calling thread, in this process. A fork(2) child, whose memory is a copy, has another
// incarnation.
Owner Self() { return Owner{sysio::ProcessIncarnation(), CallerTid()}; }

struct Entry {
  int fd;
  Owner owner;
  std::string path;
};

// How an entry stands to the caller's descriptor table.
enum class Whose {
  kMine,       // the caller's table: opened by the caller, or by a thread that shares its table
  kGone,       // its opener has exited (or kcmp cannot tell): taken as the caller's table's
  kOther,      // a live thread's with a table of its own, or a clone(2) child's
  kInherited,  // a table of the process that this one was forked from: never this process's
};

Whose WhoseEntry(const Owner& owner, const Owner& self) {
  if (owner.incarnation != self.incarnation) {
    return Whose::kInherited;
  }
  if (owner.tid == self.tid) {
    return Whose::kMine;
  }
  switch (ThreadsShareDescriptors(owner.tid, self.tid)) {
    case Sharing::kYes:
      return Whose::kMine;
    case Sharing::kNo:
      return Whose::kOther;
    case Sharing::kUnknown:
      break;
  }
  return Whose::kGone;
}

struct Shard {
  std::mutex mutex;
  std::vector<Entry> entries;
};

struct NameTable {
  Shard shards[kShards];
};

NameTable& Table() {
  static auto* table = new NameTable;  // Never destroyed: calls may still come during exit.
  return *table;
}

Shard& ShardOf(int fd) { return Table().shards[static_cast<unsigned>(fd) % kShards]; }

// Drops what the caller's table recorded for `fd` (the kernel has just given that number to it,
// or is about to take it back), and every entry inherited over fork(2). The shard's mutex is held.
void DropStale(Shard& shard, int fd, const Owner& self) {
  std::vector<Entry>& entries = shard.entries;
  const auto stale = [&](const Entry& e) {
    if (e.owner.incarnation != self.incarnation) {
      return true;
    }
    return e.fd == fd && WhoseEntry(e.owner, self) != Whose::kOther;
  };
  entries.erase(std::remove_if(entries.begin(), entries.end(), stale), entries.end());
}

// A fork waits until no thread is inside the table, so that the child's copy is whole. These
// handlers are installed when the library is loaded, before any service can have installed the
// ones that take its ring locks: prepare handlers run in the reverse order of installation, so a
// fork takes the ring locks first (a ring call may come here while it holds one) and these last.
void LockForFork() {
  for (Shard& shard : Table().shards) {
    shard.mutex.lock();
  }
}

void UnlockAfterFork() {
  for (Shard& shard : Table().shards) {
    shard.mutex.unlock();
  }
}

[[maybe_unused]] const bool g_forkHandlers =
    ::pthread_atfork(&LockForFork, &UnlockAfterFork, &UnlockAfterFork) == 0;

}  // namespace

bool PutName(int fd, const char* path) {
  const Owner self = Self();
  Shard& shard = ShardOf(fd);
  try {
    Entry entry{fd, self, path};
    std::lock_guard<std::mutex> lock(shard.mutex);
    DropStale(shard, fd, self);
    shard.entries.push_back(std::move(entry));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool TakeName(int fd, std::string* path) noexcept {
  const Owner self = Self();
  Shard& shard = ShardOf(fd);
  std::lock_guard<std::mutex> lock(shard.mutex);
  // The caller's own entry where there is one; else one whose opener has gone.
  Entry* found = nullptr;
  for (Entry& entry : shard.entries) {
    if (entry.fd != fd) {
      continue;
    }
    const Whose whose = WhoseEntry(entry.owner, self);
    if (whose == Whose::kMine) {
      found = &entry;
      break;
    }
    if (whose == Whose::kGone && found == nullptr) {
      found = &entry;
    }
  }
  if (found == nullptr) {
    return false;
  }
  path->swap(found->path);
  if (found != &shard.entries.back()) {
    std::swap(*found, shard.entries.back());
  }
  shard.entries.pop_back();
  return true;
}

void DropNames(int fd) {
  const Owner self = Self();
  Shard& shard = ShardOf(fd);
  std::lock_guard<std::mutex> lock(shard.mutex);
  DropStale(shard, fd, self);
}

size_t NameCount() {
  size_t count = 0;
  for (Shard& shard : Table().shards) {
    std::lock_guard<std::mutex> lock(shard.mutex);
    count += shard.entries.size();
  }
  return count;
}

}  // namespace zelkor
