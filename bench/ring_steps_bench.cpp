// Each step of a ring call, run once on a one-entry io_uring ring and once as the plain system
// call, on both file systems: the figures that decide where the ring library runs each step.
// Only the step itself is timed; what it needs is made and cleaned up around it.
#include <fcntl.h>
#include <liburing.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "bench_support.h"

namespace bench {
namespace {

class Ring {
 public:
  Ring() { up_ = io_uring_queue_init(1, &ring_, 0) == 0; }
  ~Ring() {
    if (up_) {
      io_uring_queue_exit(&ring_);
    }
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  bool up() const { return up_; }

  // Submits what `prep` fills in and waits for its result.
  template <typename Prep>
  int Run(Prep prep) {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    prep(sqe);
    if (io_uring_submit_and_wait(&ring_, 1) < 0) {
      return -1;
    }
    io_uring_cqe* cqe = nullptr;
    if (io_uring_wait_cqe(&ring_, &cqe) < 0) {
      return -1;
    }
    const int res = cqe->res;
    io_uring_cqe_seen(&ring_, cqe);
    return res;
  }

 private:
  io_uring ring_{};
  bool up_ = false;
};

constexpr int kCreate = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK;

enum class Step {
  kOpenCreate,      // the "w" open: create and truncate
  kOpenPath,        // the "r" open before a removal: a path descriptor
  kWrite4K,         // a 4 KiB buffered write
  kWrite16MMapped,  // 16 MiB from a mapping that is already populated
  kSplice16M,       // 16 MiB of a memfd through a 1 MiB pipe: splice in, splice out
  kMapWrite16M,     // 16 MiB of a memfd mapped with MAP_POPULATE, written, unmapped
  kPipeSetup,       // making and closing a 1 MiB pipe pair (what a pipe per call would cost)
  kCloseWritten,    // closing a file just written
  kClosePath,       // closing a path descriptor
  kUnlink,          // removing a 4 KiB file
};

void RunStep(benchmark::State& state, Step step, bool onRing, int fs) {
  Ring ring;
  if (onRing && !ring.up()) {
    state.SkipWithError("io_uring is not available");
    return;
  }
  const std::string& dir = FsDir(fs);
  const bool big =
      step == Step::kWrite16MMapped || step == Step::kSplice16M || step == Step::kMapWrite16M;
  const Buffer& buffer = SharedBuffer(big ? 16 << 20 : 4096);
  int pipe[2] = {-1, -1};
  if (step == Step::kSplice16M) {
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
      std::abort();
    }
    ::fcntl(pipe[1], F_SETPIPE_SZ, 1 << 20);
  }
  const auto pipeBytes = static_cast<size_t>(pipe[1] >= 0 ? ::fcntl(pipe[1], F_GETPIPE_SZ, 0) : 0);
  for (auto _ : state) {
    const std::string path = FreshName(dir, "step");
    int fd = -1;
    if (step != Step::kOpenCreate) {
      fd = ::open(path.c_str(), kCreate, 0666);
      WriteAll(fd, buffer.addr, big ? 0 : 4096);
    }
    if (step == Step::kOpenPath || step == Step::kUnlink) {
      ::close(fd);
      fd = -1;
    }
    if (step == Step::kClosePath) {
      ::close(fd);
      fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    }
    const char* name = path.c_str();
    int res = 0;
    const double start = Now();
    switch (step) {
      case Step::kOpenCreate:
        fd = onRing ? ring.Run([&](io_uring_sqe* s) {
          io_uring_prep_openat(s, AT_FDCWD, name, kCreate, 0666);
        })
                    : ::open(name, kCreate, 0666);
        res = fd;
        break;
      case Step::kOpenPath:
        fd = onRing ? ring.Run([&](io_uring_sqe* s) {
          io_uring_prep_openat(s, AT_FDCWD, name, O_PATH | O_CLOEXEC, 0);
        })
                    : ::open(name, O_PATH | O_CLOEXEC);
        res = fd;
        break;
      case Step::kWrite4K:
      case Step::kWrite16MMapped:
        for (size_t done = 0; done < buffer.size && res >= 0; done += static_cast<size_t>(res)) {
          const size_t left = buffer.size - done;
          res = onRing ? ring.Run([&](io_uring_sqe* s) {
            io_uring_prep_write(s, fd, buffer.addr + done, static_cast<unsigned>(left), done);
          })
                       : static_cast<int>(
                             ::pwrite(fd, buffer.addr + done, left, static_cast<off_t>(done)));
          res = res == 0 ? -1 : res;
        }
        break;
      case Step::kMapWrite16M: {
        void* map =
            ::mmap(nullptr, buffer.size, PROT_READ, MAP_SHARED | MAP_POPULATE, buffer.fd, 0);
        const auto* src = static_cast<const unsigned char*>(map);
        res = map == MAP_FAILED ? -1 : 0;
        for (size_t done = 0; done < buffer.size && res >= 0; done += static_cast<size_t>(res)) {
          const size_t left = buffer.size - done;
          res = onRing ? ring.Run([&](io_uring_sqe* s) {
            io_uring_prep_write(s, fd, src + done, static_cast<unsigned>(left), done);
          })
                       : static_cast<int>(::pwrite(fd, src + done, left, static_cast<off_t>(done)));
          res = res == 0 ? -1 : res;
        }
        if (map != MAP_FAILED) {
          ::munmap(map, buffer.size);
        }
        break;
      }
      case Step::kPipeSetup: {
        int fds[2];
        res = ::pipe2(fds, O_CLOEXEC);
        if (res == 0) {
          ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
          ::close(fds[0]);
          ::close(fds[1]);
        }
        break;
      }
      case Step::kSplice16M:
        for (uint64_t done = 0; done < buffer.size && res >= 0;) {
          const auto want =
              static_cast<unsigned>(std::min<uint64_t>(buffer.size - done, pipeBytes));
          const uint64_t at = done;
          const int in = onRing ? ring.Run([&](io_uring_sqe* s) {
            io_uring_prep_splice(s, buffer.fd, static_cast<int64_t>(at), pipe[1], -1, want,
                                 SPLICE_F_MOVE);
          })
                                : [&] {
                                    loff_t off = static_cast<loff_t>(at);
                                    return static_cast<int>(::splice(buffer.fd, &off, pipe[1],
                                                                     nullptr, want, SPLICE_F_MOVE));
                                  }();
          res = in <= 0 ? -1 : in;
          for (int left = in; left > 0 && res >= 0;) {
            const uint64_t out = done;
            const int n =
                onRing
                    ? ring.Run([&](io_uring_sqe* s) {
                        io_uring_prep_splice(s, pipe[0], -1, fd, static_cast<int64_t>(out),
                                             static_cast<unsigned>(left), SPLICE_F_MOVE);
                      })
                    : [&] {
                        loff_t off = static_cast<loff_t>(out);
                        return static_cast<int>(::splice(pipe[0], nullptr, fd, &off,
                                                         static_cast<size_t>(left), SPLICE_F_MOVE));
                      }();
            res = n <= 0 ? -1 : n;
            left -= n;
            done += static_cast<uint64_t>(n);
          }
        }
        break;
      case Step::kCloseWritten:
      case Step::kClosePath:
        res = onRing ? ring.Run([&](io_uring_sqe* s) { io_uring_prep_close(s, fd); }) : ::close(fd);
        fd = -1;
        break;
      case Step::kUnlink:
        res = onRing
                  ? ring.Run([&](io_uring_sqe* s) { io_uring_prep_unlinkat(s, AT_FDCWD, name, 0); })
                  : ::unlink(name);
        break;
    }
    state.SetIterationTime(Now() - start);
    if (fd >= 0) {
      ::close(fd);
    }
    ::unlink(name);
    if (res < 0) {
      state.SkipWithError("step failed");
      break;
    }
  }
  if (pipe[0] >= 0) {
    ::close(pipe[0]);
    ::close(pipe[1]);
  }
  state.SetItemsProcessed(state.iterations());
}

const bool kRegistered = [] {
  struct Named {
    const char* name;
    Step step;
  };
  const Named steps[] = {
      {"open_create", Step::kOpenCreate},    {"open_path", Step::kOpenPath},
      {"write_4k", Step::kWrite4K},          {"write_16m_mapped", Step::kWrite16MMapped},
      {"splice_16m", Step::kSplice16M},      {"map_populate_write_16m", Step::kMapWrite16M},
      {"pipe_pair_setup", Step::kPipeSetup}, {"close_written", Step::kCloseWritten},
      {"close_path", Step::kClosePath},      {"unlink", Step::kUnlink},
  };
  for (int round = 0; round < Rounds(); ++round) {
    for (const Named& n : steps) {
      for (int fs = 0; fs < kFileSystems; ++fs) {
        for (const bool onRing : {round % 2 == 0, round % 2 != 0}) {
          const Step step = n.step;
          if (onRing && step == Step::kPipeSetup) {
            continue;  // No ring operation makes a pipe.
          }
          benchmark::RegisterBenchmark(
              (std::string("Step/") + n.name + "/" + (onRing ? "ring" : "direct") + "/" +
               FsName(fs) + Round(round))
                  .c_str(),
              [step, onRing, fs](benchmark::State& s) { RunStep(s, step, onRing, fs); })
              ->UseManualTime();
        }
      }
    }
  }
  return true;
}();

}  // namespace
}  // namespace bench
