// Lets a test fork while its worker threads run.
//
// Under AddressSanitizer and ThreadSanitizer a child forked while another thread is inside the
// sanitizer's own allocator can hang on the allocator's lock: those runtimes (as GCC 12 builds
// them) take none of the allocator's locks around fork(2); a ThreadSanitizer child was seen
// waiting in the allocator's refill for good. There the workers step aside at their next
// operation boundary for the moment of the fork. Everywhere else (the default and ring-steps
// builds) they keep running through it, so the fork lands inside their calls.
#ifndef FILE_OPERATE_TESTS_SUPPORT_FORK_GATE_H_
#define FILE_OPERATE_TESTS_SUPPORT_FORK_GATE_H_

#include <unistd.h>

#include <atomic>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#define FILE_OPERATE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FILE_OPERATE_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define FILE_OPERATE_FORK_GATE_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FILE_OPERATE_FORK_GATE_TSAN 1
#endif
#endif

class ForkGate {
 public:
#if defined(FILE_OPERATE_ASAN) || defined(FILE_OPERATE_FORK_GATE_TSAN)
  static constexpr bool kQuiesce = true;
#else
  static constexpr bool kQuiesce = false;
#endif

  explicit ForkGate(int workers) : workers_(workers) {}

  // Called by each worker between two operations.
  void Pass() {
    if (!kQuiesce || !forking_.load()) return;
    ++waiting_;
    while (forking_.load()) std::this_thread::yield();
    --waiting_;
  }

  // Called by a worker that is done, so that a later fork does not wait for it.
  void Leave() { ++waiting_; }

  // fork(2), with the workers stepped aside where that is needed.
  pid_t Fork() {
    if (!kQuiesce) return ::fork();
    forking_ = true;
    while (waiting_.load() < workers_) std::this_thread::yield();
    const pid_t pid = ::fork();
    if (pid != 0) forking_ = false;
    return pid;
  }

 private:
  const int workers_;
  std::atomic<bool> forking_{false};
  std::atomic<int> waiting_{0};
};

#endif  // FILE_OPERATE_TESTS_SUPPORT_FORK_GATE_H_
