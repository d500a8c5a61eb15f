// The table of registered buffers: registered_buffers.h tells an entry's life.
#include "zelkor/registered_buffers.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>

#include "zelkor/buffer_mapping.h"
#include "zelkor/names.h"
#include "zelkor/system_calls.h"

namespace zelkor {

enum : uint32_t { kFree = 0, kLive = 1, kClosing = 2 };

struct RegisteredBuffer::Entry {
  std::atomic<uint32_t> state{kFree};
  std::atomic<uint32_t> refs{0};  // The writes that hold the entry; a futex word.
  std::atomic<int> fd{-1};
  // The mapping; null once whoever releases it has taken it.
  std::atomic<unsigned char*> data{nullptr};
  // Set under the mutex before the entry turns live, read by writes only while it is.
  FileId file;
  uint64_t size = 0;    // The bytes mapped: the buffer's size at registration.
  size_t mapped = 0;    // The mapping's length, rounded to its page size.
  bool dmaBuf = false;  // It took DMA_BUF_SYNC_START at registration.
};

namespace {

using Entry = RegisteredBuffer::Entry;

struct Table {
  Entry entries[kMaxRegisteredBuffers];
  std::atomic<int> live{0};
  std::mutex mutex;  // Orders registrations and unregistrations.
};

Table& TheTable() {
  static Table table;  // Constant-initialised: there before any call, never destroyed.
  return table;
}

void WaitWhile(std::atomic<uint32_t>* word, uint32_t value) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, value, nullptr,
            nullptr, 0);
}

void WakeAll(std::atomic<uint32_t>* word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
            nullptr, 0);
}

void Release(Entry* entry) {
  if (entry->refs.fetch_sub(1) == 1 && entry->state.load() == kClosing) {
    WakeAll(&entry->refs);
  }
}

void Unmap(Entry* entry) {
  unsigned char* data = entry->data.exchange(nullptr);
  if (data != nullptr) {
    sys::Munmap(data, entry->mapped);
  }
}

// Finishes an entry that has turned closing (outside the mutex): waits until no write holds it,
// then releases its mapping and frees it.
void Retire(Entry* entry) {
  for (uint32_t refs = entry->refs.load(); refs != 0; refs = entry->refs.load()) {
    WaitWhile(&entry->refs, refs);
  }
  Unmap(entry);
  entry->fd.store(-1);
  entry->state.store(kFree);
}

// The live entry of `fd`, under the mutex; null when there is none.
Entry* LiveEntryOf(Table& table, int fd) {
  for (Entry& entry : table.entries) {
    if (entry.state.load() == kLive && entry.fd.load() == fd) {
      return &entry;
    }
  }
  return nullptr;
}

// Under the mutex: turns a live entry closing.
void Close(Table& table, Entry* entry) {
  entry->state.store(kClosing);
  table.live.fetch_sub(1);
}

void LockForFork() { TheTable().mutex.lock(); }
void UnlockInParent() { TheTable().mutex.unlock(); }

// In the child, only the forking thread runs: no write holds an entry, and an unregistration that
// another thread was waiting in is finished here, for the child's copy.
void AfterForkInChild() {
  Table& table = TheTable();
  int live = 0;
  for (Entry& entry : table.entries) {
    entry.refs.store(0);
    const uint32_t state = entry.state.load();
    if (state == kClosing) {
      Retire(&entry);
    } else if (state == kLive) {
      ++live;
    }
  }
  table.live.store(live);
  table.mutex.unlock();
}

[[maybe_unused]] const bool g_forkHandlers =
    ::pthread_atfork(&LockForFork, &UnlockInParent, &AfterForkInChild) == 0;

}  // namespace

int RegisterBuffer(int fd) {
  struct stat st {};
  if (sys::Fstat(fd, &st) != 0) {
    return -errno;
  }
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
    return -ENODEV;
  }
  if (st.st_size <= 0) {
    return -EINVAL;
  }
  const FileId file = FileId::Of(st);
  const auto size = static_cast<uint64_t>(st.st_size);
  Table& table = TheTable();
  Entry* replaced = nullptr;
  {
    const std::lock_guard<std::mutex> lock(table.mutex);
    Entry* old = LiveEntryOf(table, fd);
    if (old != nullptr && old->file.dev == file.dev && old->file.ino == file.ino) {
      return -EEXIST;
    }
    Entry* entry = nullptr;
    for (Entry& candidate : table.entries) {
      if (candidate.state.load() == kFree) {
        entry = &candidate;
        break;
      }
    }
    if (entry == nullptr) {
      return -ENOSPC;
    }
    const size_t mapped = MappingLength(fd, st, static_cast<size_t>(size));
    void* data = sys::Mmap(nullptr, mapped, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (data == MAP_FAILED) {
      return -errno;
    }
    bool dmaBuf = false;
    {
      const DmaBufReadBracket probe(fd);
      if (probe.error() != 0) {
        sys::Munmap(data, mapped);
        return -probe.error();
      }
      dmaBuf = probe.started();
    }
    if (old != nullptr) {
      Close(table, old);  // Before the new entry is live: one live entry per number.
      replaced = old;
    }
    entry->file = file;
    entry->size = size;
    entry->mapped = mapped;
    entry->dmaBuf = dmaBuf;
    entry->data.store(static_cast<unsigned char*>(data));
    entry->fd.store(fd);
    entry->state.store(kLive);
    table.live.fetch_add(1);
  }
  if (replaced != nullptr) {
    Retire(replaced);
  }
  return 0;
}

int UnregisterBuffer(int fd) {
  Table& table = TheTable();
  Entry* entry = nullptr;
  {
    const std::lock_guard<std::mutex> lock(table.mutex);
    entry = LiveEntryOf(table, fd);
    if (entry == nullptr) {
      return -ENOENT;
    }
    Close(table, entry);
  }
  Retire(entry);
  return 0;
}

bool AnyRegistered() { return TheTable().live.load(std::memory_order_relaxed) != 0; }

RegisteredBuffer RegisteredBuffer::Find(int fd) {
  for (Entry& entry : TheTable().entries) {
    if (entry.fd.load(std::memory_order_relaxed) != fd ||
        entry.state.load(std::memory_order_relaxed) != kLive) {
      continue;
    }
    // Counted in first, then the state looked at again: an unregistration that turned the entry
    // closing before this count either is seen here, or sees the count and waits for it.
    entry.refs.fetch_add(1);
    if (entry.state.load() == kLive && entry.fd.load() == fd) {
      return RegisteredBuffer(&entry);
    }
    Release(&entry);
  }
  return RegisteredBuffer();
}

RegisteredBuffer::~RegisteredBuffer() {
  if (entry_ != nullptr) {
    Release(entry_);
  }
}

RegisteredBuffer::RegisteredBuffer(RegisteredBuffer&& other) noexcept : entry_(other.entry_) {
  other.entry_ = nullptr;
}

bool RegisteredBuffer::Covers(const struct stat& st, uint64_t count) const {
  return st.st_dev == entry_->file.dev && st.st_ino == entry_->file.ino && st.st_size >= 0 &&
         static_cast<uint64_t>(st.st_size) >= count && entry_->size >= count;
}

const unsigned char* RegisteredBuffer::data() const { return entry_->data.load(); }

bool RegisteredBuffer::dmaBuf() const { return entry_->dmaBuf; }

}  // namespace zelkor
