// The name table. Descriptors below kSlots, nearly all of them, each have a slot of their own:
// a call on one touches only its slot, with atomics and no lock, and an entry costs one copy of
// the name (the bookkeeping is on the path of every write, whose 4 KiB case takes a few
// microseconds in all). Higher descriptors are kept in a map under a mutex.
#include "zelkor_names.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace zelkor {
namespace {

constexpr int kSlots = 1024;

struct Slot {
  std::atomic<char*> path{nullptr};  // A copy of the name (malloc), or null: no entry.
  std::atomic<bool> written{false};
};

struct Entry {
  std::string path;
  bool written = false;
};

struct NameTable {
  Slot slots[kSlots];
  std::mutex mutex;  // For the map alone.
  std::unordered_map<int, Entry> names;
};

NameTable& Table() {
  static auto* table = new NameTable;  // Never destroyed: calls may still come during exit.
  return *table;
}

bool HasSlot(int fd) { return fd >= 0 && fd < kSlots; }

}  // namespace

void PutName(int fd, const char* path) {
  NameTable& table = Table();
  if (HasSlot(fd)) {
    Slot& slot = table.slots[fd];
    slot.written.store(false, std::memory_order_relaxed);
    // A copy that cannot be made leaves no entry: the removal then fails with -EBADF.
    std::free(slot.path.exchange(::strdup(path), std::memory_order_acq_rel));
    return;
  }
  std::lock_guard<std::mutex> lock(table.mutex);
  table.names[fd] = Entry{path, false};
}

bool MarkWritten(int fd, bool* atStart) {
  NameTable& table = Table();
  if (HasSlot(fd)) {
    Slot& slot = table.slots[fd];
    if (slot.path.load(std::memory_order_acquire) == nullptr) {
      return false;
    }
    *atStart = !slot.written.exchange(true, std::memory_order_relaxed);
    return true;
  }
  std::lock_guard<std::mutex> lock(table.mutex);
  auto it = table.names.find(fd);
  if (it == table.names.end()) {
    return false;
  }
  *atStart = !it->second.written;
  it->second.written = true;
  return true;
}

bool TakeName(int fd, std::string* path) {
  NameTable& table = Table();
  if (HasSlot(fd)) {
    char* name = table.slots[fd].path.exchange(nullptr, std::memory_order_acq_rel);
    if (name == nullptr) {
      return false;
    }
    if (path != nullptr) {
      path->assign(name);
    }
    std::free(name);
    return true;
  }
  std::lock_guard<std::mutex> lock(table.mutex);
  auto it = table.names.find(fd);
  if (it == table.names.end()) {
    return false;
  }
  if (path != nullptr) {
    *path = std::move(it->second.path);
  }
  table.names.erase(it);
  return true;
}

}  // namespace zelkor
