// Whole-file writes: the service's three writers (WriteFile also from a registered buffer)
// against open/write/close from the caller's address, stdio, std::ofstream, the two ways to feed a
// file from the buffer's descriptor (sendfile and a splice pair) and memcpy of the same bytes, at
// every size, on both file systems, to fresh names and rewriting one path; and WriteFile from a
// hugetlb memfd, registered and not, against open/write/close from its mapping. Only the write
// itself is timed.
#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "bench_support.h"
#include "file_operate/FileOperate.h"
#include "sysio/move_all.h"

namespace bench {
namespace {

// What a method may keep between iterations: a pipe for the splice pair.
using Scratch = SplicePipe;

using WriteFn = bool (*)(Scratch&, const std::string&, const Buffer&);

int OpenTruncating(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

bool ViaWriteFile(Scratch&, const std::string& path, const Buffer& b) {
  return WriteFileFrom(path, b);
}

bool ViaWriteFileStdio(Scratch&, const std::string& path, const Buffer& b) {
  return FileOperate::GetInstance().WriteFileStdio(path, b.addr, b.size) == 0;
}

bool ViaWriteFileAppend(Scratch&, const std::string& path, const Buffer& b) {
  return FileOperate::GetInstance().WriteFileAppend(path, b.fd, b.addr, b.size) == 0;
}

bool ViaPlainCalls(Scratch&, const std::string& path, const Buffer& b) {
  return OpenWriteClose(path, b);
}

bool ViaFwrite(Scratch&, const std::string& path, const Buffer& b) {
  FILE* fp = std::fopen(path.c_str(), "we");
  if (fp == nullptr) {
    return false;
  }
  const bool ok = std::fwrite(b.addr, 1, b.size, fp) == b.size;
  return std::fclose(fp) == 0 && ok;
}

bool ViaOfstream(Scratch&, const std::string& path, const Buffer& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.addr), static_cast<std::streamsize>(b.size));
  out.close();
  return !out.fail();
}

bool ViaSendfile(Scratch&, const std::string& path, const Buffer& b) {
  const int fd = OpenTruncating(path);
  if (fd < 0) {
    return false;
  }
  off_t offset = 0;
  const sysio::Moved moved = sysio::MoveAll(b.size, [&](uint64_t left, uint64_t /*done*/) {
    return ::sendfile(fd, b.fd, &offset, static_cast<size_t>(left));
  });
  return ::close(fd) == 0 && moved.bytes == b.size;
}

bool ViaSplicePair(Scratch& s, const std::string& path, const Buffer& b) {
  return SplicePairWrite(s, path, b);
}

struct Method {
  const char* name;
  WriteFn fn;
  bool rewrites;            // Whether rewriting one path means anything (an append only grows it).
  bool registered = false;  // The buffer registered with the service while the benchmark runs.
};

const Method kMethods[] = {
    {"WriteFile", &ViaWriteFile, true},
    {"WriteFileRegistered", &ViaWriteFile, true, true},
    {"WriteFileStdio", &ViaWriteFileStdio, true},
    {"WriteFileAppend", &ViaWriteFileAppend, false},
    {"open_write_close", &ViaPlainCalls, true},
    {"fopen_fwrite_fclose", &ViaFwrite, true},
    {"ofstream", &ViaOfstream, true},
    {"sendfile", &ViaSendfile, true},
    {"splice_pair", &ViaSplicePair, true},
};

void RunWrite(benchmark::State& state, const Method& m, int fs, bool fresh, size_t size,
              bool huge) {
  std::string why;
  const Buffer* found = huge ? SharedHugeBuffer(size, &why) : &SharedBuffer(size);
  if (found == nullptr) {
    state.SkipWithError(why.c_str());
    return;
  }
  const Buffer& buffer = *found;
  // Registered once before the writes, as a camera registers its buffer queue, untimed.
  std::unique_ptr<Registration> registration;
  if (m.registered) {
    registration = std::make_unique<Registration>(buffer);
    if (!registration->ok()) {
      state.SkipWithError("the buffer could not be registered");
      return;
    }
  }
  Scratch scratch;
  const std::string& dir = FsDir(fs);
  const std::string fixed = dir + "/" + m.name + "_rewrite";
  SettleDisk(fs);
  for (auto _ : state) {
    const std::string path = fresh ? FreshName(dir, m.name) : fixed;
    const double start = Now();
    const bool ok = m.fn(scratch, path, buffer);
    const double end = Now();
    if (!ok) {
      state.SkipWithError("write failed");
      break;
    }
    state.SetIterationTime(end - start);
    if (fresh) {
      ::unlink(path.c_str());
    }
  }
  ::unlink(fixed.c_str());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
  state.SetItemsProcessed(state.iterations());
}

// The memory floor: the same bytes copied from the buffer to memory already in place.
void RunMemcpy(benchmark::State& state, size_t size) {
  const Buffer& buffer = SharedBuffer(size);
  std::unique_ptr<unsigned char[]> target(new unsigned char[size]);
  std::memset(target.get(), 0, size);
  for (auto _ : state) {
    const double start = Now();
    std::memcpy(target.get(), buffer.addr, size);
    benchmark::ClobberMemory();
    state.SetIterationTime(Now() - start);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
  state.SetItemsProcessed(state.iterations());
}

const Method kHugeMethods[] = {
    {"WriteFile", &ViaWriteFile, false},
    {"WriteFileRegistered", &ViaWriteFile, false, true},
    {"open_write_close", &ViaPlainCalls, false},
};
constexpr size_t kHugeCount = sizeof(kHugeMethods) / sizeof(kHugeMethods[0]);

// Names: Write/<method>/<fs>/<fresh|rewrite>/<bytes>/round:<r>, and Hugetlb/<method>/<fs>/fresh/
// <bytes>/round:<r> for a hugetlb memfd's. In each round the methods of one size, file system
// and mode run back to back, in an order that turns with the round.
const bool kRegistered = [] {
  constexpr size_t kCount = sizeof(kMethods) / sizeof(kMethods[0]);
  for (int round = FirstRound(); round < FirstRound() + Rounds(); ++round) {
    for (const int64_t size : kSizes) {
      const auto bytes = static_cast<size_t>(size);
      for (int fs = 0; fs < kFileSystems; ++fs) {
        for (const bool fresh : {true, false}) {
          for (size_t k = 0; k < kCount; ++k) {
            const Method& m = kMethods[(k + static_cast<size_t>(round)) % kCount];
            if (!fresh && !m.rewrites) {
              continue;
            }
            const std::string name = std::string("Write/") + m.name + "/" + FsName(fs) + "/" +
                                     (fresh ? "fresh" : "rewrite") + "/" + std::to_string(size) +
                                     Round(round);
            benchmark::RegisterBenchmark(name.c_str(), [&m, fs, fresh, bytes](benchmark::State& s) {
              RunWrite(s, m, fs, fresh, bytes, false);
            })->UseManualTime();
          }
        }
      }
      // The mapped route: a hugetlb memfd, fresh names.
      for (int fs = 0; fs < kFileSystems; ++fs) {
        for (size_t k = 0; k < kHugeCount; ++k) {
          const Method& m = kHugeMethods[(k + static_cast<size_t>(round)) % kHugeCount];
          const std::string name = std::string("Hugetlb/") + m.name + "/" + FsName(fs) + "/fresh/" +
                                   std::to_string(size) + Round(round);
          benchmark::RegisterBenchmark(name.c_str(), [&m, fs, bytes](benchmark::State& s) {
            RunWrite(s, m, fs, true, bytes, true);
          })->UseManualTime();
        }
      }
      benchmark::RegisterBenchmark(
          ("Write/memcpy/memory/-/" + std::to_string(size) + Round(round)).c_str(),
          [bytes](benchmark::State& s) { RunMemcpy(s, bytes); })
          ->UseManualTime();
    }
  }
  return true;
}();

}  // namespace
}  // namespace bench
