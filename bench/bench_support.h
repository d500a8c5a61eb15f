// What the benchmarks share: the file systems they run on, buffers, fresh names and timing.
#ifndef FILE_OPERATE_BENCH_BENCH_SUPPORT_H_
#define FILE_OPERATE_BENCH_BENCH_SUPPORT_H_

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

// The two file systems of a run: the disk's (BENCH_DISK_DIR, default /tmp) and tmpfs
// (BENCH_TMPFS_DIR, default /dev/shm). Index 0 is the disk, 1 is tmpfs.
constexpr int kFileSystems = 2;
const char* FsName(int fs);        // "disk" or "tmpfs"
const std::string& FsDir(int fs);  // a private directory of this run on that file system

// Rounds of the whole suite in one run (BENCH_ROUNDS, default 7). Each benchmark is registered
// once per round, named "<name>/round:<r>", and a round runs each group of methods that are
// compared with one another back to back: the ratios of a round come from one moment of a noisy
// machine, and the report takes their median over the rounds.
// The rounds are numbered from BENCH_FIRST_ROUND (default 0), so that runs of one round each
// (tools/bench.sh alternates two builds round by round) still name their rounds apart.
int Rounds();
int FirstRound();
std::string Round(int round);  // "/round:<round>"

// The sizes every write method is measured at.
constexpr int64_t kSizes[] = {4 << 10, 64 << 10, 1 << 20, 16 << 20, 64 << 20};

// A memfd holding a pattern, with its bytes mapped at `addr` (already faulted in, as a
// caller's frame would be).
struct Buffer {
  // Aborts the run when the buffer cannot be made; a `huge` one instead leaves fd at -1.
  explicit Buffer(size_t bytes, bool huge = false);
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  size_t size;
  size_t mapped;  // The mapping's length: `size`, or up to the next huge page.
  int fd = -1;
  unsigned char* addr = nullptr;
};

// The buffer of `size` bytes for `slot` (a thread's index), made on first use and kept for the
// whole run, so that every method reads the same pages and no repetition pays for filling them.
const Buffer& SharedBuffer(size_t size, int slot = 0);

// The same over a hugetlb memfd (its length rounded up to the huge page), which neither splices
// nor is sent: the ring library's mapped route. Null, with `*why`, where no huge page is to be had
// (tools/bench.sh reserves them when it runs as root).
const Buffer* SharedHugeBuffer(size_t size, std::string* why);

// Registers `b` with the service for as long as it lives, as a pool that reuses its buffers does;
// ok() false where the service refuses.
class Registration {
 public:
  explicit Registration(const Buffer& b);
  ~Registration();
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_;
};

// A file at `path` holding the first `bytes` of the shared buffer's pattern, open for reading and
// writing, and removed when it goes: what a step that reads a file reads. Aborts the run when it
// cannot be made.
class SourceFile {
 public:
  SourceFile(std::string path, size_t bytes);
  ~SourceFile();
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;

  int fd() const { return fd_; }

 private:
  std::string path_;
  int fd_;
};

// A fresh name under `dir` for every call; `tag` keeps benchmarks apart.
std::string FreshName(const std::string& dir, const std::string& tag);

// Seconds of the steady clock, for manual timing.
inline double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Writes back what is dirty on the file system `fs` (untimed, before a benchmark), so that one
// benchmark's writeback does not land in the next one's timing.
void SettleDisk(int fs);

// Writes `len` bytes from `src` to `fd`, going on after short writes (sysio::MoveAll). False on
// failure.
bool WriteAll(int fd, const unsigned char* src, size_t len);

// The two whole-file writers that most benchmarks compare, each true on success: WriteFile from
// the buffer's descriptor (no address: a fallback to stdio would fail, so a success went through
// the ring library), and open/write/close from the buffer's mapping.
bool WriteFileFrom(const std::string& path, const Buffer& b);
bool OpenWriteClose(const std::string& path, const Buffer& b);

// A pipe of 1 MiB (or what the system allows) of a writer's own, for SplicePairWrite.
struct SplicePipe {
  SplicePipe();
  ~SplicePipe();
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;

  int pipe[2] = {-1, -1};
  size_t pipeBytes = 0;
};

// The plain descriptor-fed writer: open, then a pipe at a time, the buffer's next bytes spliced
// into `through` and all of them out to the file, then close. True on success.
bool SplicePairWrite(SplicePipe& through, const std::string& path, const Buffer& b);

// The number of CPUs this process may run on.
int UsableCpus();

// Installs a log sink that drops every line, so that log output does not weigh on the timing.
void SilenceLog();

}  // namespace bench

#endif  // FILE_OPERATE_BENCH_BENCH_SUPPORT_H_
