// The name table: entries in a few shards by descriptor number, each shard a short list under a
// mutex of its own that is held only while the list is read or changed. Nearly every lookup is
// made by the thread that opened the descriptor, which the table tells without a system call;
// another thread's entry costs a kcmp(2) to tell whether the two share a descriptor table.
#include "zelkor/names.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// Whether `entry` was made for `file`: the file it recorded, or, where it recorded none, the file
// that its path names now (stat(2) follows a final symbolic link, as the open did).
bool MadeFor(const Entry& entry, const FileId& file) {
  if (entry.fileKnown) {
    return SameFile(entry.file, file);
  }
  struct stat st {};
  return ::stat(entry.path.c_str(), &st) == 0 && SameFile(FileId::Of(st), file);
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

// The entry of `fd` for `file` in the caller's table, or null: one that the calling thread, or
// another thread of its table, opened; failing that, one whose opener has exited, which may well
// have shared the caller's table (its descriptor is open on that file in the caller's table).
// The shard's mutex is held.
Entry* Find(Shard& shard, int fd, const FileId& file, const Owner& self) {
  const auto matches = [&](const Entry& e) { return e.fd == fd && MadeFor(e, file); };
  for (Entry& entry : shard.entries) {
    if (matches(entry) && entry.owner.tid == self.tid &&
        entry.owner.incarnation == self.incarnation) {
      return &entry;
    }
  }
  Entry* orphan = nullptr;
  for (Entry& entry : shard.entries) {
    if (!matches(entry)) {
      continue;
    }
    const Sharing sharing = TableOf(entry.owner, self);
    if (sharing == Sharing::kYes) {
      return &entry;
    }
    if (sharing == Sharing::kUnknown && orphan == nullptr) {
      orphan = &entry;
    }
  }
  return orphan;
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
    Entry entry{fd, self, file != nullptr, file != nullptr ? *file : FileId{}, path};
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

bool TakeName(int fd, const FileId& file, std::string* path) {
  const Owner self = Self();
  Shard& shard = ShardOf(fd);
  std::lock_guard<std::mutex> lock(shard.mutex);
  Entry* entry = Find(shard, fd, file, self);
  if (entry == nullptr) {
    return false;
  }
  path->swap(entry->path);
  std::swap(*entry, shard.entries.back());
  shard.entries.pop_back();
  return true;
}

void DropNames(int fd) {
  const Owner self = Self();
  Shard& shard = ShardOf(fd);
  std::lock_guard<std::mutex> lock(shard.mutex);
  // An exited thread's entry is dropped when it is for the file that `fd` has open: one look,
  // made only where there is such an entry.
  bool looked = false;
  FileId open;
  DropIf(shard, [&](const Entry& e) {
    if (e.fd != fd) {
      return false;
    }
    const Sharing sharing = TableOf(e.owner, self);
    if (sharing != Sharing::kUnknown) {
      return sharing == Sharing::kYes;
    }
    if (!looked) {
      looked = true;
      struct stat st {};
      if (::fstat(fd, &st) == 0) {
        open = FileId::Of(st);
      }
    }
    return !e.fileKnown || SameFile(e.file, open);
  });
}

}  // namespace zelkor
