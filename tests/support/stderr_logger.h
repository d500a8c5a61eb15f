// A thread of the host that logs all along to standard error, as a daemon's threads do, also
// when the daemon has closed descriptor 2: the library must never let those lines reach a file.
#ifndef FILE_OPERATE_TESTS_SUPPORT_STDERR_LOGGER_H_
#define FILE_OPERATE_TESTS_SUPPORT_STDERR_LOGGER_H_

#include <atomic>
#include <string>
#include <thread>

#include "log/file_op_log.h"

#if defined(__SANITIZE_THREAD__)
#define FILE_OPERATE_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FILE_OPERATE_TSAN 1
#endif
#endif
#if defined(FILE_OPERATE_TSAN)
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

// Logs through the default sink, to descriptor 2, for as long as it lives.
class StderrLogger {
 public:
  StderrLogger() : thread_([this] { Run(); }) {}
  ~StderrLogger() {
    stop_ = true;
    thread_.join();
  }
  StderrLogger(const StderrLogger&) = delete;
  StderrLogger& operator=(const StderrLogger&) = delete;

 private:
  void Run() {
#if defined(FILE_OPERATE_TSAN)
    // It writes to a descriptor that the library may be making at that very moment, on purpose:
    // ThreadSanitizer would report that as a race on descriptor 2. Where the bytes go is what
    // the case checks.
    __tsan_ignore_thread_begin();
#endif
    const std::string line(3000, 'L');
    while (!stop_) {
      FileOpDefaultLogSink(FILE_OP_LOG_TYPE_CORE, FILE_OP_LOG_ERROR, FILE_OP_LOG_DOMAIN,
                           FILE_OP_LOG_TAG, line.c_str());
      std::this_thread::yield();
    }
#if defined(FILE_OPERATE_TSAN)
    __tsan_ignore_thread_end();
#endif
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

#endif  // FILE_OPERATE_TESTS_SUPPORT_STDERR_LOGGER_H_
