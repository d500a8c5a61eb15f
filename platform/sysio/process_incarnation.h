// Tells this process from the process it was forked from, whatever their pid numbers: a child in
// a new pid namespace can have the number of its parent (both pid 1 of their namespaces), and a
// child made without the fork handlers (clone(2), _Fork) runs none of ours.
#ifndef FILE_OPERATE_PLATFORM_SYSIO_PROCESS_INCARNATION_H_
#define FILE_OPERATE_PLATFORM_SYSIO_PROCESS_INCARNATION_H_

#include <pthread.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <new>

namespace sysio {
namespace internal {

// What a child must not inherit: the number of this process and the pid that drew it.
struct Drawn {
  std::atomic<uint64_t> number{0};
  std::atomic<pid_t> pid{0};
};

// `current` lives in a page that the kernel hands a child zero-filled (a mapping with
// MADV_WIPEONFORK, Linux 4.14 and later; before that, or where the page cannot be had, the
// child's fork handler clears it). `last` is the last number handed out, which a child
// inherits: a new number is never one that the process or its forebears had.
struct Incarnation {
  Drawn* current = nullptr;
  std::atomic<uint64_t> last{0};
};

// The state, drawn by the first caller. No lock guards the drawing: a fork(2) while another
// thread is drawing it (that thread is not in the child) must not leave the child waiting on it.
inline std::atomic<Incarnation*> g_state{nullptr};

// Where MADV_WIPEONFORK is missing: a fork(2) child clears the number itself.
inline void ClearInChild() {
  Incarnation* state = g_state.load(std::memory_order_acquire);
  if (state != nullptr) {
    state->current->number.store(0, std::memory_order_relaxed);
    state->current->pid.store(0, std::memory_order_relaxed);
  }
}

inline Incarnation& IncarnationState() {
  Incarnation* state = g_state.load(std::memory_order_acquire);
  if (state != nullptr) {
    return *state;
  }
  // Each thread that finds none draws one, and the first to publish it wins; the others give
  // theirs back.
  auto* fresh = new Incarnation;  // Never destroyed: asked during exit too.
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  void* mapping = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  const bool wiped = mapping != MAP_FAILED && ::madvise(mapping, page, MADV_WIPEONFORK) == 0;
  if (wiped) {
    fresh->current = new (mapping) Drawn;
  } else {
    if (mapping != MAP_FAILED) {
      ::munmap(mapping, page);
    }
    fresh->current = new Drawn;
    // Before the state is published, so that no fork can find it without the handler; a second
    // one, of a thread that loses, clears the same number again.
    ::pthread_atfork(nullptr, nullptr, &ClearInChild);
  }
  if (g_state.compare_exchange_strong(state, fresh, std::memory_order_acq_rel)) {
    return *fresh;
  }
  if (wiped) {
    ::munmap(mapping, page);
  } else {
    delete fresh->current;
  }
  delete fresh;
  return *state;
}

}  // namespace internal

// A number that this process keeps for its life and that no process it makes ever has: a child
// made by fork(2) or by clone(2) without CLONE_VM starts with a new one. Never 0. After the first
// call, one load.
inline uint64_t ProcessIncarnation() {
  internal::Incarnation& state = internal::IncarnationState();
  internal::Drawn& drawn = *state.current;
  uint64_t now = drawn.number.load(std::memory_order_acquire);
  if (now != 0) {
    return now;
  }
  const uint64_t fresh = state.last.fetch_add(1, std::memory_order_relaxed) + 1;
  drawn.pid.store(::getpid(), std::memory_order_relaxed);  // Ours whichever thread wins.
  return drawn.number.compare_exchange_strong(now, fresh, std::memory_order_acq_rel) ? fresh : now;
}

// Whether the calling process is the one that drew this memory's incarnation. False in a clone(2)
// child made with CLONE_VM (it shares this memory and the incarnation with its parent, but is
// another process, with a descriptor table of its own unless CLONE_FILES shares it). One getpid.
inline bool IncarnationIsThisProcess() {
  ProcessIncarnation();
  return internal::IncarnationState().current->pid.load(std::memory_order_relaxed) == ::getpid();
}

}  // namespace sysio

#endif  // FILE_OPERATE_PLATFORM_SYSIO_PROCESS_INCARNATION_H_
