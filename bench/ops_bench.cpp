// The other operations against their plain counterparts: RemoveFile against unlink, and
// CreateDirectories of an 8-deep chain (new and existing) against
// std::filesystem::create_directories.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "bench_support.h"
#include "file_operate/FileOperate.h"

namespace bench {
namespace {

// A failing close counts as a failure here, as a failing write does.
bool MakeSmallFile(const std::string& path) {
  static const unsigned char kBytes[4096] = {1};
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return false;
  }
  const bool ok = WriteAll(fd, kBytes, sizeof(kBytes));
  return ::close(fd) == 0 && ok;
}

// Remove/<RemoveFile|unlink>/<fs>: a 4 KiB file made untimed, its removal timed.
void RunRemove(benchmark::State& state, bool service, int fs) {
  FileOperate& ops = FileOperate::GetInstance();
  for (auto _ : state) {
    const std::string path = FreshName(FsDir(fs), "victim");
    if (!MakeSmallFile(path)) {
      state.SkipWithError("could not make the file");
      break;
    }
    // The clock stops before the result is checked, so the access call below costs the measurement
    // nothing. That check also fails a removal that reports success but leaves the path in place.
    const double start = Now();
    const bool ok = service ? ops.RemoveFile(path) == 0 : ::unlink(path.c_str()) == 0;
    state.SetIterationTime(Now() - start);
    if (!ok || ::access(path.c_str(), F_OK) == 0) {
      state.SkipWithError("removal failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The root counts as the first level and the loop adds d2 to d8, so "/x/chain_1" becomes
// "/x/chain_1/d2/d3/d4/d5/d6/d7/d8", eight levels below "/x".
std::string Chain(const std::string& root) {
  std::string chain = root;
  for (int depth = 2; depth <= 8; ++depth) {
    chain += "/d" + std::to_string(depth);
  }
  return chain;
}

// Mkdir/<CreateDirectories|std_filesystem>/<fs>/<new|existing>: an 8-deep chain.
void RunMkdir(benchmark::State& state, bool service, int fs, bool fresh) {
  FileOperate& ops = FileOperate::GetInstance();
  // Made once before the loop and left in place, so the existing case times calls that find all
  // the directories there.
  const std::string existing = Chain(FsDir(fs) + "/existing_" + (service ? "ops" : "std"));
  std::filesystem::create_directories(existing);
  for (auto _ : state) {
    const std::string root = FreshName(FsDir(fs), "chain");
    const std::string chain = fresh ? Chain(root) : existing;
    // create_directories returns false when the chain already exists, which is no failure, so the
    // plain call is judged by this code and not by its return value.
    std::error_code ec;
    const double start = Now();
    // CreateDirectories makes the directory part of a path: the chain with a final '/'.
    const bool ok = service ? ops.CreateDirectories(chain + "/")
                            : (std::filesystem::create_directories(chain, ec), !ec);
    state.SetIterationTime(Now() - start);
    if (!ok || !std::filesystem::is_directory(chain)) {
      state.SkipWithError("no chain");
      break;
    }
    // Removing the root takes all eight levels with it, after the iteration's time is set. The
    // existing chain has to stay for the next iteration.
    if (fresh) {
      std::filesystem::remove_all(root, ec);
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// This initializer runs before main's body, so the benchmarks are registered by the time main runs
// them. Each round adds two Remove and four Mkdir rows per file system: 12 a round, 84 for the
// default 7 rounds.
const bool kRegistered = [] {
  for (int round = FirstRound(); round < FirstRound() + Rounds(); ++round) {
    // In round 0 RemoveFile runs before unlink and in round 1 after it, so neither keeps the
    // advantage of its place. The lambdas below capture by value because they run long after these
    // loop variables are gone.
    const bool first = round % 2 == 0;  // which of a pair runs first this round
    for (int fs = 0; fs < kFileSystems; ++fs) {
      const std::string where = std::string("/") + FsName(fs);
      for (const bool service : {first, !first}) {
        benchmark::RegisterBenchmark(
            (std::string("Remove/") + (service ? "RemoveFile" : "unlink") + where + Round(round))
                .c_str(),
            [service, fs](benchmark::State& s) { RunRemove(s, service, fs); })
            ->UseManualTime();
      }
      for (const bool fresh : {true, false}) {
        for (const bool service : {true, false}) {
          benchmark::RegisterBenchmark(
              (std::string("Mkdir/") + (service ? "CreateDirectories" : "std_filesystem") + where +
               (fresh ? "/new" : "/existing") + Round(round))
                  .c_str(),
              [service, fs, fresh](benchmark::State& s) { RunMkdir(s, service, fs, fresh); })
              ->UseManualTime();
        }
      }
    }
  }
  return true;
}();

}  // namespace
}  // namespace bench
