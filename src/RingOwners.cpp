#include "RingOwners.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "log/file_op_log.h"
#include "sysio/process_incarnation.h"

namespace {

// Ring memory is shared with the kernel and, after fork(2), with the child too: a child that
// used the parent's rings would race the parent on them and leave them unusable. So every
// instance whose rings are up is recorded with the process that set them up and its three ring
// locks; ring calls run only in that process, and a fork waits until no ring call is in flight
// (the handlers hold every ring lock across it), so the child's copies of the locks are free.
//
// The process is told by its incarnation (process_incarnation.h), never by its pid: a child in a
// new pid namespace may have its parent's pid, and a child made without the fork handlers (a raw
// clone or _Fork) still gets an incarnation of its own, so it never uses the rings either (it is
// outside the locks' guarantee, though).
//
// A ring call asks this on every call, so the answer costs a few loads and no system call or
// lock: the owner entries form a list that only grows, changed under g_ownersMutex and read
// without it (an entry whose instance is gone is marked free and reused, never freed).
struct RingOwner {
  std::atomic<const FileOperate*> service{nullptr};  // null: a free entry
  std::atomic<uint64_t> incarnation{0};              // stored before `service` is
  std::mutex* locks[3] = {};                         // written and read under g_ownersMutex only
  RingOwner* next = nullptr;  // set before the entry is published, never changed
};

// Guards changes to the owner list. Never held together with a ring lock, except by the fork
// handlers, which take it first.
std::mutex g_ownersMutex;
// Never destroyed: a late caller on another thread may still ask while statics go away.
std::atomic<RingOwner*> g_owners{nullptr};
// Forks waiting for the ring locks. A mutex is not fair: a thread that makes ring calls in a
// loop could take a ring lock again and again ahead of a fork waiting for it, so a ring call
// that finds a fork waiting lets it pass first.
std::atomic<int> g_forksWaiting{0};

template <typename Fn>
void ForEachOwner(Fn fn) {
  for (RingOwner* owner = g_owners.load(std::memory_order_acquire); owner != nullptr;
       owner = owner->next) {
    if (owner->service.load(std::memory_order_relaxed) != nullptr) {
      fn(*owner);
    }
  }
}

void LockRingsForFork() {
  g_forksWaiting.fetch_add(1, std::memory_order_acq_rel);
  g_ownersMutex.lock();
  ForEachOwner([](RingOwner& owner) {
    for (std::mutex* lock : owner.locks) {
      lock->lock();
    }
  });
}

// The same entries as LockRingsForFork: the list cannot change while g_ownersMutex is held.
void UnlockRings() {
  ForEachOwner([](RingOwner& owner) {
    for (std::mutex* lock : owner.locks) {
      lock->unlock();
    }
  });
  g_ownersMutex.unlock();
}

void UnlockRingsInParent() {
  g_forksWaiting.fetch_sub(1, std::memory_order_acq_rel);
  UnlockRings();
}

// The child has only the forking thread: no other fork is waiting there.
void UnlockRingsInChild() {
  g_forksWaiting.store(0, std::memory_order_relaxed);
  UnlockRings();
}

void InstallForkHandlers() {
  static const bool installed = [] {
    // The log facility's own handler must run after this one (prepare handlers run in the
    // reverse order of installation): ring calls log while they hold a ring lock.
    FileOpLogInstallForkHandlers();
    return ::pthread_atfork(&LockRingsForFork, &UnlockRingsInParent, &UnlockRingsInChild) == 0;
  }();
  (void)installed;
}

}  // namespace

// In a free entry or a new one.
void AddRingOwner(const FileOperate* service, std::mutex* const (&locks)[3]) {
  InstallForkHandlers();
  std::lock_guard<std::mutex> lock(g_ownersMutex);
  RingOwner* entry = g_owners.load(std::memory_order_relaxed);
  while (entry != nullptr && entry->service.load(std::memory_order_relaxed) != nullptr) {
    entry = entry->next;
  }
  const bool fresh = entry == nullptr;
  if (fresh) {
    entry = new RingOwner;
    entry->next = g_owners.load(std::memory_order_relaxed);
  }
  for (int i = 0; i < 3; ++i) {
    entry->locks[i] = locks[i];
  }
  entry->incarnation.store(sysio::ProcessIncarnation(), std::memory_order_relaxed);
  entry->service.store(service, std::memory_order_release);
  if (fresh) {
    g_owners.store(entry, std::memory_order_release);
  }
}

void RemoveRingOwner(const FileOperate* service) {
  std::lock_guard<std::mutex> lock(g_ownersMutex);
  for (RingOwner* owner = g_owners.load(std::memory_order_relaxed); owner != nullptr;
       owner = owner->next) {
    if (owner->service.load(std::memory_order_relaxed) == service) {
      owner->service.store(nullptr, std::memory_order_release);
      return;
    }
  }
}

bool RingsOwnedHere(const FileOperate* service) {
  if (g_forksWaiting.load(std::memory_order_acquire) != 0) {
    // Held by the fork's handler until the fork is done; no ring lock is held here.
    std::lock_guard<std::mutex> lock(g_ownersMutex);
  }
  const uint64_t self = sysio::ProcessIncarnation();
  for (const RingOwner* owner = g_owners.load(std::memory_order_acquire); owner != nullptr;
       owner = owner->next) {
    if (owner->service.load(std::memory_order_acquire) == service) {
      return owner->incarnation.load(std::memory_order_relaxed) == self;
    }
  }
  return false;
}
