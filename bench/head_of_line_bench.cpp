// A small write beside a large one: while one thread writes 64 MiB files back to back to the
// disk, another writes a 4 KiB file to tmpfs every 0.5 ms (at once when the write before took
// longer), both threads through WriteFile from memfds or both through open/write/close from
// the memfds' mappings. One iteration is a window of kWindowSeconds; the counters are the small
// writes' median and 99th percentile latency (seconds, nearest rank), how many there were, and
// the large writes that ended in the window. Only each small write is timed; removals are not.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace bench {
namespace {

constexpr size_t kLargeBytes = 64 << 20;
constexpr size_t kSmallBytes = 4 << 10;
constexpr double kPeriodSeconds = 0.5e-3;
constexpr double kWindowSeconds = 1.0;
constexpr int kDisk = 0;
constexpr int kTmpfs = 1;

bool WriteBy(bool service, const std::string& path, const Buffer& buffer) {
  return service ? WriteFileFrom(path, buffer) : OpenWriteClose(path, buffer);
}

// The thread that writes the large files, from its construction until its destruction (which
// waits for the write under way).
class LargeWriter {
 public:
  explicit LargeWriter(bool service) : thread_([this, service] { Loop(service); }) {}
  ~LargeWriter() {
    stop_ = true;
    thread_.join();
  }
  LargeWriter(const LargeWriter&) = delete;
  LargeWriter& operator=(const LargeWriter&) = delete;

  // Returns once the first large write has begun.
  void AwaitFirst() const {
    while (!started_) {
      std::this_thread::yield();
    }
  }
  int written() const { return written_; }
  bool failed() const { return failed_; }

 private:
  void Loop(bool service) {
    const Buffer& buffer = SharedBuffer(kLargeBytes);
    while (!stop_) {
      const std::string path = FreshName(FsDir(kDisk), "large");
      started_ = true;
      const bool ok = WriteBy(service, path, buffer);
      ::unlink(path.c_str());
      if (!ok) {
        failed_ = true;
        return;
      }
      ++written_;
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> failed_{false};
  std::atomic<int> written_{0};
  std::thread thread_;  // Last: it starts once the state above is made.
};

void SleepUntil(double seconds) {
  timespec at{};
  at.tv_sec = static_cast<time_t>(seconds);
  at.tv_nsec = static_cast<long>((seconds - static_cast<double>(at.tv_sec)) * 1e9);
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

// The value at rank ceil(q * n) of the sorted `values` (not empty).
double Percentile(const std::vector<double>& values, double q) {
  const auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(values.size())));
  return values[std::max<size_t>(rank, 1) - 1];
}

// The small writes of one window, paced from now; their latencies, or none when one failed.
std::vector<double> SmallWrites(bool service) {
  const Buffer& buffer = SharedBuffer(kSmallBytes);
  std::vector<double> took;
  double next = Now();
  const double end = next + kWindowSeconds;
  while (next < end) {
    SleepUntil(next);
    const std::string path = FreshName(FsDir(kTmpfs), "small");
    const double start = Now();
    const bool ok = WriteBy(service, path, buffer);
    const double done = Now();
    ::unlink(path.c_str());
    if (!ok) {
      return {};
    }
    took.push_back(done - start);
    next = std::max(next + kPeriodSeconds, Now());
  }
  return took;
}

void RunHeadOfLine(benchmark::State& state, bool service) {
  SharedBuffer(kLargeBytes);  // made and filled before the window
  SharedBuffer(kSmallBytes);
  SettleDisk(kDisk);
  std::vector<double> took;
  int written = 0;
  for (auto _ : state) {
    LargeWriter large(service);
    large.AwaitFirst();
    took = SmallWrites(service);
    written = large.written();
    if (took.empty() || large.failed()) {
      state.SkipWithError("write failed");
      return;
    }
  }
  std::sort(took.begin(), took.end());
  state.counters["latency_p50"] = Percentile(took, 0.5);
  state.counters["latency_p99"] = Percentile(took, 0.99);
  state.counters["samples"] = static_cast<double>(took.size());
  state.counters["large_writes"] = static_cast<double>(written);
}

// Names: HeadOfLine/<WriteFile|open_write_close>/round:<r>. In each round the two run back to
// back, in an order that turns with the round.
const bool kRegistered = [] {
  for (int round = FirstRound(); round < FirstRound() + Rounds(); ++round) {
    const bool first = round % 2 == 0;  // whether WriteFile runs first this round
    for (const bool service : {first, !first}) {
      benchmark::RegisterBenchmark(
          (std::string("HeadOfLine/") + (service ? "WriteFile" : "open_write_close") + Round(round))
              .c_str(),
          [service](benchmark::State& s) { RunHeadOfLine(s, service); })
          ->Iterations(1)
          ->UseRealTime();
    }
  }
  return true;
}();

}  // namespace
}  // namespace bench
