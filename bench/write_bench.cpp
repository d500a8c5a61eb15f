// Whole-file write throughput: the service's ring path and its stdio fallback against a plain
// open/write/close of the same bytes, measured in the same run. Compare the ratios, not the
// absolute times: they depend on the file system under BENCH_DIR (default /tmp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "file_operate/FileOperate.h"

namespace {

struct Buffer {
  explicit Buffer(size_t bytes) : size(bytes) {
    fd = ::memfd_create("bench", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      std::abort();
    }
    void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
      std::abort();
    }
    addr = static_cast<unsigned char*>(map);
    for (size_t i = 0; i < size; ++i) {
      addr[i] = static_cast<unsigned char>(i * 131);
    }
  }
  ~Buffer() {
    ::munmap(addr, size);
    ::close(fd);
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  size_t size;
  int fd = -1;
  unsigned char* addr = nullptr;
};

std::string BenchPath(const char* name) {
  const char* dir = std::getenv("BENCH_DIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/file_operate_bench_" + name + "_" +
         std::to_string(::getpid());
}

void Finish(benchmark::State& state, const std::string& path, size_t size) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
  ::unlink(path.c_str());
}

// Baseline: what a caller would write by hand.
void BM_PlainWrite(benchmark::State& state) {
  const Buffer buffer(static_cast<size_t>(state.range(0)));
  const std::string path = BenchPath("plain");
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    size_t done = 0;
    while (done < buffer.size) {
      const ssize_t n = ::write(fd, buffer.addr + done, buffer.size - done);
      if (n <= 0) {
        state.SkipWithError("write failed");
        break;
      }
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  Finish(state, path, buffer.size);
}

void BM_WriteFileRing(benchmark::State& state) {
  const Buffer buffer(static_cast<size_t>(state.range(0)));
  const std::string path = BenchPath("ring");
  FileOperate& service = FileOperate::GetInstance();
  for (auto _ : state) {
    // addr null: a fallback would fail, so every iteration went through the ring.
    if (service.WriteFile(path, buffer.fd, nullptr, buffer.size) != 0) {
      state.SkipWithError("ring write failed");
      break;
    }
  }
  Finish(state, path, buffer.size);
}

void BM_WriteFileStdio(benchmark::State& state) {
  const Buffer buffer(static_cast<size_t>(state.range(0)));
  const std::string path = BenchPath("stdio");
  FileOperate& service = FileOperate::GetInstance();
  for (auto _ : state) {
    if (service.WriteFileStdio(path, buffer.addr, buffer.size) != 0) {
      state.SkipWithError("stdio write failed");
      break;
    }
  }
  Finish(state, path, buffer.size);
}

constexpr int64_t kSmall = 64 << 10;
constexpr int64_t kFrame = 8 << 20;

BENCHMARK(BM_PlainWrite)->Arg(kSmall)->Arg(kFrame)->UseRealTime();
BENCHMARK(BM_WriteFileRing)->Arg(kSmall)->Arg(kFrame)->UseRealTime();
BENCHMARK(BM_WriteFileStdio)->Arg(kSmall)->Arg(kFrame)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
