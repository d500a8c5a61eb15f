// How each kind of buffer descriptor reaches the file, fastest first (see zelkor.h for the
// measurements):
// - a file or memfd (or a device that reads at offsets, such as /dev/zero): sendfile(2) up to
//   kSendfileMaxBytes, above that splice(2) into a pipe of the ring's and out to the file,
//   1 MiB per round; the pages are never mapped;
// - a pipe: splice(2) straight to the file, as far as the pipe holds bytes now;
// - a descriptor that maps but does not splice (a dma-buf): write(2) from a mapping of it;
// - anything else (a socket, an eventfd): non-blocking reads through a 64 KiB bounce buffer.
#include "zelkor_buffer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>
#include <new>

namespace zelkor {
namespace {

constexpr size_t kRoundBytes = 1U << 20;    // The pipe size asked for.
constexpr size_t kBounceBytes = 64U << 10;  // Bounce buffer: what a socket holds, a few times.

// Outcome of one transfer loop: the bytes moved and the errno that stopped it (0 at the end
// of the buffer or of the count).
struct Moved {
  uint64_t bytes = 0;
  int error = 0;
};

// Whether a splice or sendfile failed because the descriptor cannot be spliced from at all
// (no splice support, or no reading at an offset), rather than on the way.
bool CannotSplice(const Moved& moved) {
  return moved.bytes == 0 && (moved.error == EINVAL || moved.error == ESPIPE);
}

// Repeats `step(left, done)` (one system call that moves up to `left` bytes, `done` being the
// bytes moved so far) until `len` bytes are moved, retrying EINTR; stops at the first call that
// moves nothing, keeping its errno.
template <typename Step>
Moved MoveAll(uint64_t len, Step step) {
  Moved moved;
  while (moved.bytes < len) {
    const ssize_t n = step(len - moved.bytes, moved.bytes);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      moved.error = n < 0 ? errno : 0;
      break;
    }
    moved.bytes += static_cast<uint64_t>(n);
  }
  return moved;
}

int32_t Result(const Moved& moved) {
  if (moved.bytes == 0 && moved.error != 0 && moved.error != EAGAIN) {
    return -moved.error;
  }
  return static_cast<int32_t>(moved.bytes);
}

// Owns a descriptor.
class ScopedFd {
 public:
  explicit ScopedFd(int fd = -1) : fd_(fd) {}
  ~ScopedFd() { Reset(); }
  ScopedFd(ScopedFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ScopedFd& operator=(ScopedFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = -1;
  }

 private:
  int fd_;
};

// A pipe that carries a buffer's pages into the file, kept per ring between calls and empty
// between them: it holds no page of a buffer once a call has returned.
struct PipePair {
  ScopedFd read;
  ScopedFd write;
  size_t capacity = 0;
  const void* key = nullptr;
};

// The idle pipe pairs, one per ring that wrote through one. A call takes its ring's pair out
// and puts it back when it is empty again, so no lock is held while bytes move.
class PipePool {
 public:
  PipePair Take(const void* key) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (size_t i = 0; i < kSlots; ++i) {
        if (slots_[i].key == key && slots_[i].read.get() >= 0) {
          return std::move(slots_[i]);
        }
      }
    }
    PipePair pair;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      return pair;
    }
    pair.read = ScopedFd(fds[0]);
    pair.write = ScopedFd(fds[1]);
    // Larger rounds cost fewer calls; a smaller pipe (a lower system limit) still works.
    const int grown = ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kRoundBytes));
    pair.capacity = static_cast<size_t>(grown > 0 ? grown : ::fcntl(fds[1], F_GETPIPE_SZ, 0));
    pair.key = key;
    return pair;
  }

  // Keeps an empty pair for the next call on its ring; a pair with bytes left is closed.
  void Give(PipePair pair, bool empty) {
    if (!empty || pair.read.get() < 0) {
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    size_t slot = kSlots;
    for (size_t i = 0; i < kSlots && slot == kSlots; ++i) {
      if (slots_[i].read.get() < 0 || slots_[i].key == pair.key) {
        slot = i;
      }
    }
    if (slot == kSlots) {
      slot = next_;  // All taken by other rings: replace the oldest.
      next_ = (next_ + 1) % kSlots;
    }
    slots_[slot] = std::move(pair);
  }

 private:
  static constexpr size_t kSlots = 8;
  std::mutex mutex_;
  PipePair slots_[kSlots];
  size_t next_ = 0;
};

PipePool& Pipes() {
  static auto* pool = new PipePool;  // Never destroyed: calls may still come during exit.
  return *pool;
}

// Writes `len` bytes from `src` to `fd` at its position, going on after short writes.
Moved WriteAll(int fd, const unsigned char* src, size_t len) {
  return MoveAll(len, [&](uint64_t left, uint64_t done) {
    return ::write(fd, src + done, static_cast<size_t>(left));
  });
}

// A file's bytes [0, len) through sendfile(2). `unsupported` is set when the file cannot be
// spliced from at all.
Moved SendFile(int fd, int src, uint64_t len, bool* unsupported) {
  off_t offset = 0;
  const Moved moved = MoveAll(len, [&](uint64_t left, uint64_t /*done*/) {
    return ::sendfile(fd, src, &offset, std::min<uint64_t>(left, INT_MAX));
  });
  *unsupported = CannotSplice(moved);
  return moved;
}

// Moves everything in `pipe` (`held` bytes) to `fd`. False when the file took less.
bool DrainPipe(int pipe, int fd, size_t held, Moved* moved) {
  const Moved drained = MoveAll(held, [&](uint64_t left, uint64_t /*done*/) {
    return ::splice(pipe, nullptr, fd, nullptr, static_cast<size_t>(left), SPLICE_F_MOVE);
  });
  moved->bytes += drained.bytes;
  if (drained.bytes < held) {
    moved->error = drained.error;
    return false;
  }
  return true;
}

// A file's bytes [0, len) spliced into the ring's pipe and out to `fd`, one pipe at a time.
// `unsupported` is set when the file cannot be spliced from at all.
Moved SplicePair(const void* key, int fd, int src, uint64_t len, bool* unsupported) {
  Moved moved;
  PipePair pair = Pipes().Take(key);
  if (pair.read.get() < 0) {
    *unsupported = true;
    return moved;
  }
  bool empty = true;
  loff_t offset = 0;
  while (moved.bytes < len) {
    const size_t want = std::min<uint64_t>(len - moved.bytes, pair.capacity);
    const ssize_t in = ::splice(src, &offset, pair.write.get(), nullptr, want, SPLICE_F_MOVE);
    if (in < 0 && errno == EINTR) {
      continue;
    }
    if (in <= 0) {
      moved.error = in < 0 ? errno : 0;
      *unsupported = CannotSplice(moved);
      break;
    }
    if (!DrainPipe(pair.read.get(), fd, static_cast<size_t>(in), &moved)) {
      empty = false;
      break;
    }
  }
  Pipes().Give(std::move(pair), empty);
  return moved;
}

// A pipe's bytes, as many as it holds now (up to `len`), spliced straight to `fd`.
Moved SpliceFromPipe(int fd, int src, uint64_t len, bool* unsupported) {
  Moved moved;
  while (moved.bytes < len) {
    int held = 0;
    if (::ioctl(src, FIONREAD, &held) != 0 || held <= 0) {
      // Nothing there now: the writer is gone (the end) or has not written it yet (short).
      break;
    }
    const size_t want = std::min<uint64_t>(len - moved.bytes, static_cast<uint64_t>(held));
    const ssize_t n = ::splice(src, nullptr, fd, nullptr, want, SPLICE_F_MOVE);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      moved.error = n < 0 ? errno : 0;
      *unsupported = CannotSplice(moved);
      break;
    }
    moved.bytes += static_cast<uint64_t>(n);
  }
  return moved;
}

// A read-only mapping of a descriptor's first `len` bytes.
class Mapping {
 public:
  Mapping(int fd, size_t len) : len_(len) {
    void* addr = ::mmap(nullptr, len, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (addr != MAP_FAILED) {
      data_ = static_cast<const unsigned char*>(addr);
    } else {
      error_ = errno;
    }
  }
  ~Mapping() {
    if (data_ != nullptr) {
      ::munmap(const_cast<unsigned char*>(data_), len_);
    }
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  const unsigned char* data() const { return data_; }
  int error() const { return error_; }

 private:
  const unsigned char* data_ = nullptr;
  size_t len_;
  int error_ = 0;
};

Moved WriteFromMapping(int fd, int src, uint64_t len) {
  const Mapping mapping(src, static_cast<size_t>(len));
  if (mapping.data() == nullptr) {
    Moved failed;
    failed.error = mapping.error();
    return failed;
  }
  return WriteAll(fd, mapping.data(), static_cast<size_t>(len));
}

// One read that never waits: RWF_NOWAIT where the descriptor takes it, else a poll that finds
// bytes ready first. The caller's file status flags are left alone.
ssize_t ReadNow(int src, unsigned char* buf, size_t len) {
  iovec iov{buf, len};
  for (;;) {
    const ssize_t n = ::preadv2(src, &iov, 1, -1, RWF_NOWAIT);
    if (n >= 0 || errno == EAGAIN) {
      return n;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EOPNOTSUPP) {
      return -1;
    }
    pollfd pfd{src, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, 0);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      errno = ready == 0 ? EAGAIN : errno;
      return -1;
    }
    const ssize_t got = ::read(src, buf, len);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    return got;
  }
}

// Reads what `src` holds now, up to `len` bytes, and writes it to `fd` chunk by chunk.
Moved CopyThroughBounceBuffer(int fd, int src, uint64_t len) {
  Moved moved;
  const size_t chunk = std::min<uint64_t>(len, kBounceBytes);
  std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[chunk]);
  if (!buf) {
    moved.error = ENOMEM;
    return moved;
  }
  while (moved.bytes < len) {
    const ssize_t got = ReadNow(src, buf.get(), std::min<uint64_t>(len - moved.bytes, chunk));
    if (got <= 0) {
      moved.error = got < 0 ? errno : 0;  // EAGAIN: the buffer holds no more right now.
      break;
    }
    const Moved put = WriteAll(fd, buf.get(), static_cast<size_t>(got));
    moved.bytes += put.bytes;
    if (put.bytes < static_cast<uint64_t>(got)) {
      moved.error = put.error;
      break;
    }
  }
  return moved;
}

}  // namespace

int32_t CopyBuffer(const void* key, int fd, uint32_t count, int bufferFd, bool atStart) {
  // Every route writes at the file position, which starts at the start of the file.
  if (!atStart && ::lseek(fd, 0, SEEK_SET) < 0 && errno != ESPIPE) {
    return -errno;
  }
  // A file or memfd, the common case, is tried first without asking what the descriptor is:
  // that costs a system call, a tenth of a 4 KiB write. Reading at an offset fails at once
  // (ESPIPE or EINVAL) for pipes, sockets and the other descriptors that could make a read
  // wait, and for those that map but do not splice; only then is the kind looked up. The
  // transfer stops at the end of the file, so a shorter file gives a short result.
  bool unsupported = false;
  const Moved moved = count <= kSendfileMaxBytes
                          ? SendFile(fd, bufferFd, count, &unsupported)
                          : SplicePair(key, fd, bufferFd, count, &unsupported);
  if (!unsupported) {
    return Result(moved);
  }
  struct stat st {};
  if (::fstat(bufferFd, &st) != 0) {
    return -errno;
  }
  if (S_ISFIFO(st.st_mode)) {
    unsupported = false;
    const Moved spliced = SpliceFromPipe(fd, bufferFd, count, &unsupported);
    if (!unsupported) {
      return Result(spliced);
    }
  } else if (!S_ISSOCK(st.st_mode) && st.st_size > 0) {
    // A dma-buf (or a file on a file system without splice) reports its length and maps.
    const auto len = std::min<uint64_t>(count, static_cast<uint64_t>(st.st_size));
    const Moved mapped = WriteFromMapping(fd, bufferFd, len);
    if (mapped.bytes > 0 || (mapped.error != ENODEV && mapped.error != EACCES)) {
      return Result(mapped);
    }
  }
  return Result(CopyThroughBounceBuffer(fd, bufferFd, count));
}

}  // namespace zelkor
