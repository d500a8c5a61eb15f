// The name table: entries in a few shards by descriptor number, each shard a short list under a
// mutex of its own that is held only while the list is read or changed, never across a look at a
// file (a stat may wait on its file system, and no other caller may wait with it). Nearly every
// lookup is made by the thread that opened the descriptor, which the table tells without a
// system call; another thread's entry costs a kcmp(2) to tell whether the two share a table.
#include "zelkor/names.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "sysio/process_incarnation.h"
#include "zelkor/caller_context.h"

namespace zelkor {
namespace {

constexpr unsigned kShards = 16;

// The thread that opened a descriptor, in the process that it opened it in: its descriptor table,
// as far as a thread can be asked for it.
struct Owner {
  uint64_t incarnation = 0;
  pid_t tid = 0;
};

// The calling thread, kept for it: a thread's id does not change, and a fork(2) child, whose
// copy of the forking thread's cache names the parent's thread, has another incarnation. (A
// clone(2) child that shares the memory and the thread's storage is taken for the thread it was
// cloned from; an entry still carries its file, which every lookup checks.)
Owner Self() {
  thread_local Owner self;
  const uint64_t incarnation = sysio::ProcessIncarnation();
  if (self.incarnation != incarnation) {
    self = Owner{incarnation, ::gettid()};
  }
  return self;
}

struct Entry {
  int fd;
  Owner owner;
  bool fileKnown;  // else `file` is to be learnt from `path` when the entry is used
  FileId file;
  std::string path;
  uint64_t serial;  // tells this entry from a later one of the same number
};

// How `owner`'s descriptor table stands to the caller's (`self`): the same thread's is the same;
// another thread's of this process is as kcmp(2) says, unknown once that thread has exited; a
// table of the process that this one was forked from, whose entries a child inherits with the
// memory, is never the child's.
Sharing TableOf(const Owner& owner, const Owner& self) {
  if (owner.incarnation != self.incarnation) {
    return Sharing::kNo;
  }
  return ThreadsShareDescriptors(owner.tid, self.tid);
}

bool SameFile(const FileId& a, const FileId& b) { return a.dev == b.dev && a.ino == b.ino; }

// Whether the file that `path` names now (stat(2) follows a final symbolic link, as the open did)
// is `file`.
bool PathNames(const std::string& path, const FileId& file) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && SameFile(FileId::Of(st), file);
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

// How near `owner`'s entry is to the caller (`self`): 0 the calling thread's own, 1 another
// thread's that shares its table, 2 one whose opener has exited (which may well have shared it),
// 3 another table's.
int Rank(const Owner& owner, const Owner& self) {
  if (owner.tid == self.tid && owner.incarnation == self.incarnation) {
    return 0;
  }
  switch (TableOf(owner, self)) {
    case Sharing::kYes:
      return 1;
    case Sharing::kUnknown:
      return 2;
    case Sharing::kNo:
      break;
  }
  return 3;
}

// Takes `entry` out of its shard, handing its name to `path`. The shard's mutex is held.
void TakeOut(Shard& shard, Entry* entry, std::string* path) {
  path->swap(entry->path);
  std::swap(*entry, shard.entries.back());
  shard.entries.pop_back();
}

// Drops the entries that `drop` picks. The shard's mutex is held.
template <typename Pick>
void DropIf(Shard& shard, Pick drop) {
  std::vector<Entry>& entries = shard.entries;
  entries.erase(std::remove_if(entries.begin(), entries.end(), drop), entries.end());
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

bool PutName(int fd, const char* path, const FileId* file) {
  const Owner self = Self();
  Shard& shard = ShardOf(fd);
  try {
    static std::atomic<uint64_t> serials{0};
    Entry entry{fd,
                self,
                file != nullptr,
                file != nullptr ? *file : FileId{},
                path,
                serials.fetch_add(1, std::memory_order_relaxed)};
    std::lock_guard<std::mutex> lock(shard.mutex);
    // The kernel has just given this number to the caller's table, so whatever that table
    // recorded for it is stale, as is an entry of an exited thread for the same file (or one whose
    // file is not known); so is every entry that a fork(2) child inherited.
    DropIf(shard, [&](const Entry& e) {
      if (e.owner.incarnation != self.incarnation) {
        return true;
      }
      if (e.fd != fd) {
        return false;
      }
      const Sharing sharing = TableOf(e.owner, self);
      const bool sameFile = e.fileKnown && entry.fileKnown && SameFile(e.file, entry.file);
      return sharing == Sharing::kYes ||
             (sharing == Sharing::kUnknown && (sameFile || !e.fileKnown || !entry.fileKnown));
    });
    shard.entries.push_back(std::move(entry));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool TakeName(int fd, const FileId& file, std::string* path) try {
  const Owner self = Self();
  Shard& shard = ShardOf(fd);
  // An entry whose file is known is matched at once, the nearest first; the others (rare: a
  // descriptor opened to be written) are looked at after the lock is released, nearest first,
  // and taken if they are still there.
  struct ToLook {
    int rank;
    uint64_t serial;
    std::string path;
  };
  std::vector<ToLook> toLook;
  {
    std::lock_guard<std::mutex> lock(shard.mutex);
    Entry* best = nullptr;
    int bestRank = 3;
    for (Entry& entry : shard.entries) {
      const int rank = entry.fd == fd ? Rank(entry.owner, self) : 3;
      if (rank == 3) {
        continue;
      }
      if (!entry.fileKnown) {
        toLook.push_back(ToLook{rank, entry.serial, entry.path});
      } else if (rank < bestRank && SameFile(entry.file, file)) {
        best = &entry;
        bestRank = rank;
      }
    }
    if (best != nullptr) {
      TakeOut(shard, best, path);
      return true;
    }
  }
  std::sort(toLook.begin(), toLook.end(),
            [](const ToLook& a, const ToLook& b) { return a.rank < b.rank; });
  for (const ToLook& candidate : toLook) {
    if (!PathNames(candidate.path, file)) {
      continue;
    }
    std::lock_guard<std::mutex> lock(shard.mutex);
    for (Entry& entry : shard.entries) {
      if (entry.serial == candidate.serial) {
        TakeOut(shard, &entry, path);
        return true;
      }
    }
  }
  return false;
} catch (const std::bad_alloc&) {
  return false;  // As if there were no entry: the removal fails, and the descriptor stays.
}

void DropNames(int fd) {
  const Owner self = Self();
  Shard& shard = ShardOf(fd);
  bool orphans = false;
  {
    std::lock_guard<std::mutex> lock(shard.mutex);
    DropIf(shard, [&](const Entry& e) {
      if (e.fd != fd) {
        return false;
      }
      const int rank = Rank(e.owner, self);
      orphans = orphans || rank == 2;
      return rank < 2;
    });
  }
  if (!orphans) {
    return;
  }
  // An exited thread's entry goes with the descriptor when it is for the file that `fd` has open
  // (or its file is not known): one look, without the lock, made only where there is such an
  // entry.
  struct stat st {};
  const bool looked = ::fstat(fd, &st) == 0;
  std::lock_guard<std::mutex> lock(shard.mutex);
  DropIf(shard, [&](const Entry& e) {
    return e.fd == fd && Rank(e.owner, self) == 2 &&
           (!e.fileKnown || (looked && SameFile(e.file, FileId::Of(st))));
  });
}

}  // namespace zelkor
