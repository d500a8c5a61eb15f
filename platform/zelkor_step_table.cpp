// The route table: where each step of the ring library runs, and the figure that decided it.
// The figures come from one run of the step benchmarks (tools/bench.sh, rows Step/, run of
// 2026-12-23 19:08 UTC), kept with their command in bench/results/steps.md: median time per step
// on a one-entry ring without flags against the system call, disk (ext4) / tmpfs. A step goes on
// the ring where the ring was faster in that run; nothing unmeasured goes there. In that run the
// ring was slower for every step, on both file systems and at every size (the closest: a 16 MiB
// write on tmpfs, 7.43 ms against 6.82 ms), so every step runs as the system call.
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
  // The figures that decided it: ring against direct, disk / tmpfs.
  const char* figures;
};

constexpr Where D = Where::kDirect;
constexpr Places kDirectEverywhere = {{{D, D, D, D}, {D, D, D, D}, {D, D, D, D}}};

// clang-format off
constexpr Row kTable[kStepCount] = {
    {Step::kOpenCreate, kDirectEverywhere,
     "ring 52.9 / 52.1 us, direct 9.7 / 4.7 us (the kernel hands a creating open to a worker)"},
    {Step::kOpenPath, kDirectEverywhere,
     "ring 2.0 / 2.2 us, direct 1.4 / 1.6 us"},
    {Step::kSpliceIn, kDirectEverywhere,
     "4 KiB ring 46.7 / 41.3 us, direct 1.0 / 0.9 us; 64 KiB 46.8 / 42.7 against 1.0 / 2.2 us; "
     "1 MiB 46.6 / 80.6 against 2.1 / 22.5 us; 16 MiB in 1 MiB splices 0.89 / 1.79 ms against "
     "0.04 / 0.44 ms"},
    {Step::kSpliceOut, kDirectEverywhere,
     "4 KiB ring 56.8 / 44.3 us, direct 4.4 / 3.1 us; 64 KiB 70.7 / 64.9 against 14.9 / 18.8 us; "
     "1 MiB 232 / 463 against 158 / 316 us; 16 MiB 5.96 / 9.32 against 4.55 / 8.01 ms"},
    {Step::kWrite, kDirectEverywhere,
     "4 KiB ring 50.9 / 45.9 us, direct 4.1 / 2.5 us; 64 KiB 69.8 / 71.8 against 13.2 / 18.1 us; "
     "1 MiB 224 / 507 against 136 / 287 us; 16 MiB 36.7 / 7.43 against 3.34 / 6.82 ms, and "
     "mapped with MAP_POPULATE per call 38.6 / 9.11 against 4.27 / 8.06 ms"},
    {Step::kRead, kDirectEverywhere,
     "a file at an offset: 4 KiB ring 1.7 / 43.0 us, direct 0.8 / 0.9 us; 64 KiB 3.5 / 44.0 "
     "against 2.6 / 3.7 us; 1 MiB 37.9 / 107 against 35.0 / 58.9 us; a socket with RWF_NOWAIT: "
     "4 KiB 2.3 against 1.8 us, 64 KiB 5.8 against 4.9 us"},
    {Step::kClose, kDirectEverywhere,
     "a file just written: ring 1.8 / 1.5 us, direct 1.1 / 0.8 us; a path descriptor 1.4 / 1.4 "
     "against 0.7 / 0.6 us"},
    {Step::kUnlink, kDirectEverywhere,
     "ring 55.2 / 46.7 us, direct 9.7 / 5.7 us (the kernel hands an unlink to a worker)"},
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
