/*
 * Gives the benchmarks their shared ground: per-process scratch directories, pattern-filled memfd
 * buffers, and the writers that are compared with one another. Directories and buffers are made on
 * first use and then reused, so a benchmark should ask for them before its timing starts. The
 * writers draw on the same Buffer in two ways: by descriptor for the service and for splice, by
 * mapped address for plain write. Set-up that cannot succeed aborts the run, while the writers
 * report failure to their caller.
 */
#include "bench_support.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "file_operate/FileOperate.h"
#include "log/file_op_log.h"
#include "sysio/move_all.h"

namespace bench {
namespace {

// An empty variable counts as unset. Only the last path component is created, so the base
// directory must already exist or the run aborts.
std::string MakeRunDir(const char* env, const char* fallback) {
  const char* base = std::getenv(env);
  std::string dir = std::string(base != nullptr && *base != '\0' ? base : fallback) +
                    "/file_operate_bench_" + std::to_string(::getpid());
  // Clears what an earlier process with the same pid may have left, since mkdir fails on an
  // existing directory.
  std::filesystem::remove_all(dir);
  if (::mkdir(dir.c_str(), 0700) != 0) {
    std::abort();
  }
  return dir;
}

// Removes the run's directories when the program ends.
struct RunDirs {
  // The order matters: FsName and FsDir take index 0 as the disk and 1 as tmpfs.
  RunDirs()
      : dirs{MakeRunDir("BENCH_DISK_DIR", "/tmp"), MakeRunDir("BENCH_TMPFS_DIR", "/dev/shm")} {}
  ~RunDirs() {
    for (const std::string& dir : dirs) {
      // The error_code overload keeps a failed removal from throwing out of the destructor.
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  }
  std::string dirs[kFileSystems];
};

RunDirs& Dirs() {
  static RunDirs dirs;
  return dirs;
}

void DropLine(int, int, uint32_t, const char*, const char*) {}

}  // namespace

int Rounds() {
  const char* env = std::getenv("BENCH_ROUNDS");
  const int rounds = env != nullptr ? std::atoi(env) : 7;
  // atoi yields 0 for text that is no number, so "abc", "0" and "-3" all give one round.
  return rounds > 0 ? rounds : 1;
}

int FirstRound() {
  const char* env = std::getenv("BENCH_FIRST_ROUND");
  const int first = env != nullptr ? std::atoi(env) : 0;
  return first > 0 ? first : 0;
}

std::string Round(int round) { return "/round:" + std::to_string(round); }

const char* FsName(int fs) { return fs == 0 ? "disk" : "tmpfs"; }

const std::string& FsDir(int fs) { return Dirs().dirs[fs]; }

Buffer::Buffer(size_t bytes, bool huge) : size(bytes), mapped(bytes) {
  constexpr size_t kHugePage = size_t{2} << 20;
  if (huge) {
    // Rounds up to whole 2 MiB pages: 4 KiB maps 2 MiB, and 3 MiB maps 4 MiB.
    mapped = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  }
  fd = ::memfd_create("bench", MFD_CLOEXEC | (huge ? MFD_HUGETLB : 0U));
  void* map = MAP_FAILED;
  if (fd >= 0 && ::ftruncate(fd, static_cast<off_t>(mapped)) == 0) {
    map = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_SHARED | (huge ? MAP_POPULATE : 0),
                 fd, 0);
  }
  if (map == MAP_FAILED) {
    if (!huge) {
      std::abort();
    }
    if (fd >= 0) {
      ::close(fd);
    }
    fd = -1;
    // addr stays null here, so the destructor neither unmaps nor closes anything.
    return;
  }
  addr = static_cast<unsigned char*>(map);
  // Writing every byte is also what faults the pages in. The i / 4096 term shifts the pattern from
  // page to page: page 0 starts with 0, page 1 with 1.
  for (size_t i = 0; i < size; ++i) {
    addr[i] = static_cast<unsigned char>(i * 131 + i / 4096);
  }
}

Buffer::~Buffer() {
  if (addr != nullptr) {
    ::munmap(addr, mapped);
  }
  if (fd >= 0) {
    ::close(fd);
  }
}

const Buffer& SharedBuffer(size_t size, int slot) {
  static std::mutex mutex;
  // Allocated and never deleted, so the buffers stay valid through static destruction. The map
  // holds pointers, so a returned reference survives later insertions.
  static auto* buffers = new std::map<std::pair<size_t, int>, std::unique_ptr<Buffer>>;
  std::lock_guard<std::mutex> lock(mutex);
  std::unique_ptr<Buffer>& buffer = (*buffers)[{size, slot}];
  if (!buffer) {
    buffer = std::make_unique<Buffer>(size);
  }
  return *buffer;
}

const Buffer* SharedHugeBuffer(size_t size, std::string* why) {
  static std::mutex mutex;
  static auto* buffers = new std::map<size_t, std::unique_ptr<Buffer>>;
  std::lock_guard<std::mutex> lock(mutex);
  std::unique_ptr<Buffer>& buffer = (*buffers)[size];
  if (!buffer) {
    buffer = std::make_unique<Buffer>(size, true);
  }
  // A failed buffer stays in the map, so later calls for that size fail at once without trying
  // again.
  if (buffer->fd < 0) {
    *why = "no hugetlb memfd of " + std::to_string(size) +
           " bytes: too few huge pages reserved (/proc/sys/vm/nr_hugepages)";
    return nullptr;
  }
  return buffer.get();
}

Registration::Registration(const Buffer& b)
    : fd_(b.fd), ok_(FileOperate::GetInstance().RegisterBuffer(b.fd) == 0) {}

Registration::~Registration() {
  if (ok_) {
    FileOperate::GetInstance().UnregisterBuffer(fd_);
  }
}

std::string FreshName(const std::string& dir, const std::string& tag) {
  // Each thread counts from 1, so threads that share a directory must pass different tags to get
  // different names.
  static thread_local uint64_t serial = 0;
  return dir + "/" + tag + "_" + std::to_string(++serial);
}

void SettleDisk(int fs) {
  const int dir = ::open(FsDir(fs).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::syncfs(dir);
    ::close(dir);
  }
}

SourceFile::SourceFile(std::string path, size_t bytes)
    : path_(std::move(path)),
      fd_(::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {
  // The descriptor's position is left at the end of the data, so a reader has to give its own
  // offset, as pread does.
  if (fd_ < 0 || !WriteAll(fd_, SharedBuffer(bytes).addr, bytes)) {
    std::abort();
  }
}

SourceFile::~SourceFile() {
  ::close(fd_);
  ::unlink(path_.c_str());
}

bool WriteAll(int fd, const unsigned char* src, size_t len) {
  const sysio::Moved moved = sysio::MoveAll(len, [&](uint64_t left, uint64_t done) {
    return ::write(fd, src + done, static_cast<size_t>(left));
  });
  return moved.bytes == len;
}

bool WriteFileFrom(const std::string& path, const Buffer& b) {
  return FileOperate::GetInstance().WriteFile(path, b.fd, nullptr, b.size) == 0;
}

bool OpenWriteClose(const std::string& path, const Buffer& b) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return false;
  }
  const bool ok = WriteAll(fd, b.addr, b.size);
  // close comes first in the condition so that it runs even after a failed write; its own error
  // counts as failure too.
  return ::close(fd) == 0 && ok;
}

SplicePipe::SplicePipe() {
  if (::pipe2(pipe, O_CLOEXEC) != 0) {
    std::abort();
  }
  ::fcntl(pipe[1], F_SETPIPE_SZ, 1 << 20);
  // Reads the real capacity back, because the resize request may be refused or rounded.
  pipeBytes = static_cast<size_t>(::fcntl(pipe[1], F_GETPIPE_SZ, 0));
}

SplicePipe::~SplicePipe() {
  ::close(pipe[0]);
  ::close(pipe[1]);
}

bool SplicePairWrite(SplicePipe& through, const std::string& path, const Buffer& b) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return false;
  }
  loff_t offset = 0;
  const sysio::Moved moved =
      sysio::MoveAll(b.size, [&](uint64_t left, uint64_t /*done*/) -> ssize_t {
        // splice advances `offset` and leaves the memfd's own position alone, so writers can share
        // one buffer. A 64 MiB buffer through a 1 MiB pipe takes at least 64 passes.
        const ssize_t held = ::splice(b.fd, &offset, through.pipe[1], nullptr,
                                      std::min<size_t>(left, through.pipeBytes), SPLICE_F_MOVE);
        if (held <= 0) {
          return held;
        }
        const auto want = static_cast<uint64_t>(held);
        // The pipe is emptied before the next fill; otherwise the bytes counted as moved would not
        // all be in the file.
        const sysio::Moved out = sysio::MoveAll(want, [&](uint64_t rest, uint64_t /*done*/) {
          return ::splice(through.pipe[0], nullptr, fd, nullptr, static_cast<size_t>(rest),
                          SPLICE_F_MOVE);
        });
        return out.bytes == want ? held : -1;
      });
  return ::close(fd) == 0 && moved.bytes == b.size;
}

int UsableCpus() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    return CPU_COUNT(&set);
  }
  // Reached when the affinity call fails, for instance when the kernel's CPU mask is larger than
  // cpu_set_t; hardware_concurrency may itself return 0.
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

void SilenceLog() { FileOpSetLogSink(&DropLine); }

}  // namespace bench
