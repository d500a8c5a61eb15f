// Sends one thread SIGUSR1 again and again while alive, its handler installed without
// SA_RESTART, so that a system call waiting in that thread returns early: EINTR, or a short count
// when it had moved bytes already.
#ifndef FILE_OPERATE_TESTS_SUPPORT_SIGNAL_STORM_H_
#define FILE_OPERATE_TESTS_SUPPORT_SIGNAL_STORM_H_

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

class SignalStorm {
 public:
  SignalStorm(pthread_t target, std::chrono::microseconds every) {
    struct sigaction action {};
    action.sa_handler = &Count;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // No SA_RESTART: an interrupted wait returns EINTR.
    ::sigaction(SIGUSR1, &action, &previous_);
    thread_ = std::thread([this, target, every] {
      while (!stop_.load()) {
        ::pthread_kill(target, SIGUSR1);
        std::this_thread::sleep_for(every);
      }
    });
  }
  ~SignalStorm() {
    stop_ = true;
    thread_.join();
    ::sigaction(SIGUSR1, &previous_, nullptr);
  }
  SignalStorm(const SignalStorm&) = delete;
  SignalStorm& operator=(const SignalStorm&) = delete;

  // The signals handled so far in this process, by every storm.
  static int Handled() { return handled().load(std::memory_order_relaxed); }

 private:
  static std::atomic<int>& handled() {
    static std::atomic<int> count{0};
    return count;
  }
  static void Count(int /*sig*/) { handled().fetch_add(1, std::memory_order_relaxed); }

  struct sigaction previous_ {};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

#endif  // FILE_OPERATE_TESTS_SUPPORT_SIGNAL_STORM_H_
