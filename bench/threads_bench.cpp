// Threads writing their own files at once: 1, 2, 4, 8 and all usable CPUs, each thread writing
// fresh files of one size (4 KiB, 1 MiB, 16 MiB) from a memfd of its own, through WriteFile (also
// with the memfd registered), through open/write/close from the memfd's mapping, or through a
// splice pair of its own, on both file systems. Each thread times its own writes; the rate is the
// bytes of all threads over the mean time a thread spent writing, the aggregate throughput. The
// removal of each file is untimed, and so is a first file of each thread.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"

namespace bench {
namespace {

constexpr int64_t kThreadSizes[] = {4 << 10, 1 << 20, 16 << 20};

// 1, 2, 4 and 8 threads, and as many as this process has CPUs (once, when that is among them).
std::vector<int> ThreadCounts() {
  std::vector<int> counts = {1, 2, 4, 8};
  const int all = UsableCpus();
  if (std::find(counts.begin(), counts.end(), all) == counts.end()) {
    counts.push_back(all);
    std::sort(counts.begin(), counts.end());
  }
  return counts;
}

// The writers compared: the service, the plain calls from the mapping, and the plain
// descriptor-fed writer (a splice pair of the thread's own), which shows what a writer that has
// only the descriptor can reach; that one from 1 MiB on, where the service splices.
enum class Method { kWriteFile, kWriteFileRegistered, kPlain, kSplicePair };

const char* MethodName(Method m) {
  return m == Method::kWriteFile             ? "WriteFile"
         : m == Method::kWriteFileRegistered ? "WriteFileRegistered"
         : m == Method::kPlain               ? "open_write_close"
                                             : "splice_pair";
}

void RunThreads(benchmark::State& state, Method method, int fs, size_t size) {
  const Buffer& buffer = SharedBuffer(size, state.thread_index());
  const std::string tag = std::string(MethodName(method)) + std::to_string(state.thread_index());
  SplicePipe pipe;
  // Each thread registers its own buffer for the benchmark's run, untimed.
  std::unique_ptr<Registration> registration;
  if (method == Method::kWriteFileRegistered) {
    registration = std::make_unique<Registration>(buffer);
    if (!registration->ok()) {
      state.SkipWithError("the buffer could not be registered");
      return;
    }
  }
  auto write = [&](const std::string& path) {
    switch (method) {
      case Method::kWriteFile:
      case Method::kWriteFileRegistered:
        return WriteFileFrom(path, buffer);
      case Method::kPlain:
        return OpenWriteClose(path, buffer);
      case Method::kSplicePair:
        break;
    }
    return SplicePairWrite(pipe, path, buffer);
  };
  if (state.thread_index() == 0) {
    SettleDisk(fs);
  }
  // One file untimed first: the first large write of a run can stall for longer than the
  // minimum time, and a benchmark whose first iteration takes that long is reported by it alone.
  const std::string first = FreshName(FsDir(fs), tag);
  write(first);
  ::unlink(first.c_str());
  for (auto _ : state) {
    const std::string path = FreshName(FsDir(fs), tag);
    const double start = Now();
    const bool ok = write(path);
    state.SetIterationTime(Now() - start);
    ::unlink(path.c_str());
    if (!ok) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
  state.SetItemsProcessed(state.iterations());
}

// Names:
// Threads/<WriteFile|WriteFileRegistered|open_write_close|splice_pair>/<fs>/<bytes>/round:<r>/manual_time/
// threads:<n>. In each round the methods at one thread count, size and file system run back to
// back, in an order that turns with the round.
const bool kRegistered = [] {
  const std::vector<int> counts = ThreadCounts();
  for (int round = FirstRound(); round < FirstRound() + Rounds(); ++round) {
    for (int fs = 0; fs < kFileSystems; ++fs) {
      for (const int64_t size : kThreadSizes) {
        const auto bytes = static_cast<size_t>(size);
        std::vector<Method> methods = {Method::kWriteFile, Method::kWriteFileRegistered,
                                       Method::kPlain};
        if (size >= (1 << 20)) {
          methods.push_back(Method::kSplicePair);
        }
        const auto turn = static_cast<std::ptrdiff_t>(static_cast<size_t>(round) % methods.size());
        std::rotate(methods.begin(), methods.begin() + turn, methods.end());
        for (const int threads : counts) {
          for (const Method method : methods) {
            const std::string name = std::string("Threads/") + MethodName(method) + "/" +
                                     FsName(fs) + "/" + std::to_string(size) + Round(round);
            benchmark::RegisterBenchmark(
                name.c_str(),
                [method, fs, bytes](benchmark::State& s) { RunThreads(s, method, fs, bytes); })
                ->Threads(threads)
                ->UseManualTime();
          }
        }
      }
    }
  }
  return true;
}();

}  // namespace
}  // namespace bench
