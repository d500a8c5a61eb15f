// The name table. Descriptors below kSlots, nearly all of them, each have a slot of their own:
// a call on one touches only its slot, with atomics and no lock, and an entry costs one
// allocation (the bookkeeping is on the path of every write, whose 4 KiB case takes a few
// microseconds in all). Higher descriptors are kept in a map under a mutex.
#include "zelkor_names.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "zelkor_step_forms.h"

namespace zelkor {
namespace {

constexpr int kSlots = 1024;

// One entry, in one allocation: the file (for a descriptor to be removed) and the name.
struct Entry {
  bool hasFile;
  FileId file;
  char path[1];  // NUL-terminated, allocated to its length
};

struct FreeEntry {
  void operator()(Entry* entry) const { std::free(entry); }
};
using EntryPtr = std::unique_ptr<Entry, FreeEntry>;

// A new entry, or null when no memory is to be had (the removal then fails with -EBADF).
Entry* NewEntry(const char* path, const FileId* file) {
  const size_t len = std::strlen(path);
  // Never less than an Entry: its construction below writes all of it, the padding after `path`
  // too, which a short name does not reach.
  void* memory = std::malloc(std::max(sizeof(Entry), offsetof(Entry, path) + len + 1));
  if (memory == nullptr) {
    return nullptr;
  }
  auto* entry = new (memory) Entry{file != nullptr, file != nullptr ? *file : FileId{}, {}};
  std::memcpy(entry->path, path, len + 1);
  return entry;
}

// Whether `entry` may be handed out for `fd`: an entry without a file always, one with a file
// only while `fd` has that file open.
bool BelongsTo(const Entry& entry, int fd) {
  if (!entry.hasFile) {
    return true;
  }
  struct stat st {};
  return direct::Fstat(fd, &st) == 0 && st.st_dev == entry.file.dev && st.st_ino == entry.file.ino;
}

struct Slot {
  std::atomic<Entry*> entry{nullptr};
  std::atomic<bool> written{false};
};

struct NameTable {
  Slot slots[kSlots];
  std::mutex mutex;  // For the map alone.
  struct Large {
    EntryPtr entry;
    bool written = false;
  };
  std::unordered_map<int, Large> names;
};

NameTable& Table() {
  static auto* table = new NameTable;  // Never destroyed: calls may still come during exit.
  return *table;
}

bool HasSlot(int fd) { return fd >= 0 && fd < kSlots; }

}  // namespace

void PutName(int fd, const char* path, const FileId* file) {
  NameTable& table = Table();
  Entry* entry = NewEntry(path, file);
  if (HasSlot(fd)) {
    Slot& slot = table.slots[fd];
    slot.written.store(false, std::memory_order_relaxed);
    std::free(slot.entry.exchange(entry, std::memory_order_acq_rel));
    return;
  }
  std::lock_guard<std::mutex> lock(table.mutex);
  if (entry == nullptr) {
    table.names.erase(fd);
    return;
  }
  table.names[fd] = NameTable::Large{EntryPtr(entry), false};
}

bool MarkWritten(int fd, bool* atStart) {
  NameTable& table = Table();
  if (HasSlot(fd)) {
    Slot& slot = table.slots[fd];
    const Entry* entry = slot.entry.load(std::memory_order_acquire);
    if (entry == nullptr || entry->hasFile) {
      return false;
    }
    *atStart = !slot.written.exchange(true, std::memory_order_relaxed);
    return true;
  }
  std::lock_guard<std::mutex> lock(table.mutex);
  auto it = table.names.find(fd);
  if (it == table.names.end() || it->second.entry->hasFile) {
    return false;
  }
  *atStart = !it->second.written;
  it->second.written = true;
  return true;
}

bool TakeName(int fd, std::string* path) {
  NameTable& table = Table();
  if (HasSlot(fd)) {
    Slot& slot = table.slots[fd];
    EntryPtr entry(slot.entry.exchange(nullptr, std::memory_order_acq_rel));
    if (entry == nullptr) {
      return false;
    }
    if (!BelongsTo(*entry, fd)) {
      // Another table's: put back, unless a newer entry took the slot meanwhile.
      Entry* expected = nullptr;
      Entry* back = entry.release();
      if (!slot.entry.compare_exchange_strong(expected, back, std::memory_order_acq_rel)) {
        std::free(back);
      }
      return false;
    }
    if (path != nullptr) {
      path->assign(entry->path);
    }
    return true;
  }
  std::lock_guard<std::mutex> lock(table.mutex);
  auto it = table.names.find(fd);
  if (it == table.names.end() || !BelongsTo(*it->second.entry, fd)) {
    return false;
  }
  if (path != nullptr) {
    path->assign(it->second.entry->path);
  }
  table.names.erase(it);
  return true;
}

}  // namespace zelkor
