// The route table: where each step of the ring library runs, and the figure that decided it.
// The figures come from the stored run of the benchmark suite (bash tools/bench.sh, run of
// 2026-12-23 20:02 UTC, its Step/ rows), kept in bench/results/ratios.md and
// bench/results/steps.md: median time per step on a one-entry ring without flags against the
// system call, disk (ext4) / tmpfs, and the median ratio time(direct) / time(ring). A step goes
// on the ring where the ring was faster in that run by more than the run's noise (10%); nothing
// unmeasured goes there. In that run the ring was faster beyond the noise for no step, on
// neither file system and at no size (the closest: a 16 MiB write on tmpfs, ratio 0.99, medians
// 12.12 ms on the ring and 12.75 ms direct; everything else 0.96 or below), so every step runs as
// the system call.
//
// A build with FILE_OPERATE_RING_STEPS=ON (compile definition ZELKOR_RING_STEPS) puts every step
// on the ring, whatever the table says; nothing else in the library depends on that definition.
#include <linux/magic.h>
#include <sys/statfs.h>

#include "zelkor_step_forms.h"
#include "zelkor_steps.h"

namespace zelkor {
namespace {

// Size bands of a step's byte count, each measured at its lower end (the first at 4 KiB).
constexpr int kBands = 4;
constexpr uint64_t kBandStart[kBands] = {0, 64U << 10, 1U << 20, 16U << 20};

// Where a step runs per file system (in the order of Fs: other, ext4, tmpfs) and size band.
struct Places {
  Where at[kFsCount][kBands];
};

struct Row {
  Step step;
  Places places;
  // The figures of the stored run that decided it: its Step/ rows, ring against direct,
  // disk / tmpfs.
  const char* figures;
};

constexpr Where D = Where::kDirect;
constexpr Places kDirectEverywhere = {{{D, D, D, D}, {D, D, D, D}, {D, D, D, D}}};

// clang-format off
constexpr Row kTable[kStepCount] = {
    {Step::kOpenCreate, kDirectEverywhere,
     "open_create: ring 96.8 / 91.0 us, direct 17.0 / 8.0 us, ratio 0.18 / 0.09 (the kernel "
     "hands a creating open to a worker)"},
    {Step::kOpenPath, kDirectEverywhere,
     "open_path: ring 3.6 / 3.5 us, direct 2.4 / 2.8 us, ratio 0.69 / 0.78"},
    {Step::kSpliceIn, kDirectEverywhere,
     "splice_in_4k: ring 73.2 / 67.7 us, direct 1.7 / 1.6 us, ratio 0.02 / 0.02; _64k 0.02 / "
     "0.05; _1m ring 84.7 / 118.1 us, direct 3.0 / 37.9 us, 0.04 / 0.33; _16m 0.05 / 0.32"},
    {Step::kSpliceOut, kDirectEverywhere,
     "splice_out_4k: ring 91.7 / 76.7 us, direct 7.2 / 4.8 us, ratio 0.08 / 0.06; _64k 0.23 / "
     "0.28; _1m 0.70 / 0.65; _16m ring 8.78 / 15.01 ms, direct 6.95 / 12.71 ms, 0.81 / 0.87"},
    {Step::kWrite, kDirectEverywhere,
     "write_4k: ring 88.4 / 84.1 us, direct 7.4 / 4.3 us, ratio 0.08 / 0.05; _64k 0.20 / 0.26; "
     "_1m 0.71 / 0.71; _16m ring 46.00 / 12.12 ms, direct 6.01 / 12.75 ms, 0.13 / 0.99; "
     "map_populate_write_16m 0.13 / 0.87"},
    {Step::kRead, kDirectEverywhere,
     "read_4k (a file at an offset): ring 2.8 / 67.7 us, direct 1.4 / 1.6 us, ratio 0.52 / "
     "0.02; _64k 0.74 / 0.08; _1m 0.96 / 0.53; read_socket_4k (RWF_NOWAIT) 0.77 / 0.79, "
     "_64k 0.92 / 0.90"},
    {Step::kClose, kDirectEverywhere,
     "close_written: ring 2.9 / 2.5 us, direct 1.6 / 1.3 us, ratio 0.58 / 0.51; close_path "
     "0.47 / 0.46"},
    {Step::kUnlink, kDirectEverywhere,
     "unlink: ring 96.1 / 76.0 us, direct 16.7 / 9.2 us, ratio 0.18 / 0.12 (the kernel hands an "
     "unlink to a worker)"},
};
// clang-format on

constexpr bool RowsInStepOrder() {
  for (int i = 0; i < kStepCount; ++i) {
    if (static_cast<int>(kTable[i].step) != i) {
      return false;
    }
  }
  return true;
}
static_assert(RowsInStepOrder(), "one row per step, in the order of Step");

// Whether any step runs in one place on one file system and elsewhere on another: only then is
// the file system of a destination worth a system call.
constexpr bool TableTellsFileSystemsApart() {
#if defined(ZELKOR_RING_STEPS)
  return false;
#else
  for (const Row& row : kTable) {
    for (int fs = 1; fs < kFsCount; ++fs) {
      for (int band = 0; band < kBands; ++band) {
        if (row.places.at[fs][band] != row.places.at[0][band]) {
          return true;
        }
      }
    }
  }
  return false;
#endif
}

bool OnRing(const io_uring* ring, Step step, Fs fs, uint64_t bytes) {
  return ring != nullptr && RouteOf(step, fs, bytes) == Where::kRing;
}

}  // namespace

Where RouteOf(Step step, Fs fs, uint64_t bytes) {
#if defined(ZELKOR_RING_STEPS)
  (void)step;
  (void)fs;
  (void)bytes;
  return Where::kRing;
#else
  int band = 0;
  while (band + 1 < kBands && bytes >= kBandStart[band + 1]) {
    ++band;
  }
  return kTable[static_cast<int>(step)].places.at[static_cast<int>(fs)][band];
#endif
}

Fs FileSystemOf(int fd) {
  if (!TableTellsFileSystemsApart()) {
    return Fs::kOther;
  }
  struct statfs st {};
  if (::fstatfs(fd, &st) != 0) {
    return Fs::kOther;
  }
  switch (st.f_type) {
    case EXT4_SUPER_MAGIC:
      return Fs::kExt4;
    case TMPFS_MAGIC:
      return Fs::kTmpfs;
    default:
      return Fs::kOther;
  }
}

bool SplicesOnRing(Fs fs, uint64_t bytes) {
#if defined(ZELKOR_RING_STEPS)
  (void)fs;
  (void)bytes;
  return true;
#else
  return RouteOf(Step::kSpliceIn, fs, bytes) == Where::kRing &&
         RouteOf(Step::kSpliceOut, fs, bytes) == Where::kRing;
#endif
}

int OpenAt(io_uring* ring, int dirfd, const char* path, int flags, mode_t mode, Fs fs) {
  const Step step = (flags & O_PATH) != 0 ? Step::kOpenPath : Step::kOpenCreate;
  return OnRing(ring, step, fs, 0) ? ring::OpenAt(ring, dirfd, path, flags, mode)
                                   : direct::OpenAt(ring, dirfd, path, flags, mode);
}

ssize_t Splice(io_uring* ring, int fdIn, loff_t* offIn, int fdOut, loff_t* offOut, size_t len,
               unsigned int flags, Fs fs) {
  const Step step = offIn != nullptr ? Step::kSpliceIn : Step::kSpliceOut;
  return OnRing(ring, step, fs, len) ? ring::Splice(ring, fdIn, offIn, fdOut, offOut, len, flags)
                                     : direct::Splice(ring, fdIn, offIn, fdOut, offOut, len, flags);
}

ssize_t Write(io_uring* ring, int fd, const void* buf, size_t count, Fs fs) {
  return OnRing(ring, Step::kWrite, fs, count) ? ring::Write(ring, fd, buf, count)
                                               : direct::Write(ring, fd, buf, count);
}

ssize_t Read(io_uring* ring, int fd, void* buf, size_t count, off_t offset, int flags, Fs fs) {
  return OnRing(ring, Step::kRead, fs, count) ? ring::Read(ring, fd, buf, count, offset, flags)
                                              : direct::Read(ring, fd, buf, count, offset, flags);
}

int Close(io_uring* ring, int fd, Fs fs) {
  return OnRing(ring, Step::kClose, fs, 0) ? ring::Close(ring, fd) : direct::Close(ring, fd);
}

int UnlinkAt(io_uring* ring, int dirfd, const char* path, int flags, Fs fs) {
  return OnRing(ring, Step::kUnlink, fs, 0) ? ring::UnlinkAt(ring, dirfd, path, flags)
                                            : direct::UnlinkAt(ring, dirfd, path, flags);
}

}  // namespace zelkor
