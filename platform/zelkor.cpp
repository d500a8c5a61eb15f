// Ring file-I/O library on io_uring: each call is one submission (or a short series of them,
// for a write that moves its bytes in chunks) waited for on the caller's ring.

#include "zelkor.h"

#include <fcntl.h>
#include <liburing.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

namespace {

// Which ring operations this kernel has; probed once, on the first ring that reaches us.
struct RingOps {
  bool openat = false;
  bool read = false;
  bool write = false;
  bool close = false;
  bool unlinkat = false;
};

RingOps ProbeRingOps(io_uring* ring) {
  RingOps ops;
  io_uring_probe* probe = io_uring_get_probe_ring(ring);
  if (probe == nullptr) {
    return ops;  // No probe support: a kernel this old has none of these operations.
  }
  ops.openat = io_uring_opcode_supported(probe, IORING_OP_OPENAT) != 0;
  ops.read = io_uring_opcode_supported(probe, IORING_OP_READ) != 0;
  ops.write = io_uring_opcode_supported(probe, IORING_OP_WRITE) != 0;
  ops.close = io_uring_opcode_supported(probe, IORING_OP_CLOSE) != 0;
  ops.unlinkat = io_uring_opcode_supported(probe, IORING_OP_UNLINKAT) != 0;
  io_uring_free_probe(probe);
  return ops;
}

const RingOps& Ops(io_uring* ring) {
  static std::once_flag once;
  static RingOps ops;
  std::call_once(once, [ring] { ops = ProbeRingOps(ring); });
  return ops;
}

// Pushes a request left queued by a failed submission (a no-op by then) through the ring and
// drops its completion, so that the ring's one slot is free again.
int FlushQueued(io_uring* ring) {
  const int ret = io_uring_submit_and_wait(ring, 1);
  if (ret < 0) {
    return ret;
  }
  io_uring_cqe* cqe = nullptr;
  while (io_uring_peek_cqe(ring, &cqe) == 0) {
    io_uring_cqe_seen(ring, cqe);
  }
  return 0;
}

// Submits the one request that `prep` fills in and returns its completion's result.
template <typename Prep>
int RunOne(io_uring* ring, Prep prep) {
  io_uring_sqe* sqe = io_uring_get_sqe(ring);
  if (sqe == nullptr) {
    const int flushed = FlushQueued(ring);
    if (flushed < 0) {
      return flushed;
    }
    sqe = io_uring_get_sqe(ring);
    if (sqe == nullptr) {
      return -EBUSY;  // The ring already holds a request: a caller shares it without a lock.
    }
  }
  prep(sqe);
  // One system call submits the request and waits for it. The kernel reports EINTR only when
  // it took nothing, so the request is still queued and the call can simply be repeated.
  int ret;
  do {
    ret = io_uring_submit_and_wait(ring, 1);
  } while (ret == -EINTR);
  if (ret < 0) {
    // The kernel took nothing, but the request stays queued: make it a no-op, so that a later
    // submission never runs it against a path or buffer of ours that is gone by then.
    io_uring_prep_nop(sqe);
    return ret;
  }
  io_uring_cqe* cqe = nullptr;
  do {
    ret = io_uring_wait_cqe(ring, &cqe);  // Already there unless the wait was interrupted.
  } while (ret == -EINTR);
  if (ret < 0) {
    return ret;
  }
  const int res = cqe->res;
  io_uring_cqe_seen(ring, cqe);
  return res;
}

int SysResult(long ret) { return ret < 0 ? -errno : static_cast<int>(ret); }

int RingOpenAt(io_uring* ring, const char* path, int flags, mode_t mode) {
  if (Ops(ring).openat) {
    return RunOne(
        ring, [&](io_uring_sqe* sqe) { io_uring_prep_openat(sqe, AT_FDCWD, path, flags, mode); });
  }
  int ret;
  do {
    ret = SysResult(::openat(AT_FDCWD, path, flags, mode));
  } while (ret == -EINTR);
  return ret;
}

int RingClose(io_uring* ring, int fd) {
  if (Ops(ring).close) {
    return RunOne(ring, [&](io_uring_sqe* sqe) { io_uring_prep_close(sqe, fd); });
  }
  return SysResult(::close(fd));  // Never retried: the descriptor is gone after EINTR too.
}

int RingRead(io_uring* ring, int fd, void* buf, unsigned len, uint64_t offset) {
  int ret;
  do {
    if (Ops(ring).read) {
      ret = RunOne(ring, [&](io_uring_sqe* sqe) { io_uring_prep_read(sqe, fd, buf, len, offset); });
    } else {
      ret = SysResult(::pread(fd, buf, len, static_cast<off_t>(offset)));
    }
  } while (ret == -EINTR);
  return ret;
}

int RingWrite(io_uring* ring, int fd, const void* buf, unsigned len, uint64_t offset) {
  int ret;
  do {
    if (Ops(ring).write) {
      ret =
          RunOne(ring, [&](io_uring_sqe* sqe) { io_uring_prep_write(sqe, fd, buf, len, offset); });
    } else {
      ret = SysResult(::pwrite(fd, buf, len, static_cast<off_t>(offset)));
    }
  } while (ret == -EINTR);
  return ret;
}

int RingUnlinkAt(io_uring* ring, const char* path, int flags) {
  if (Ops(ring).unlinkat) {
    return RunOne(ring,
                  [&](io_uring_sqe* sqe) { io_uring_prep_unlinkat(sqe, AT_FDCWD, path, flags); });
  }
  return SysResult(::unlinkat(AT_FDCWD, path, flags));
}

// The name behind every descriptor that zelkor_open_sync handed out, for zelkor_remove_sync.
class NameTable {
 public:
  void Put(int fd, const char* path) {
    std::lock_guard<std::mutex> lock(mutex_);
    names_[fd] = path;
  }

  // Removes and returns the entry of `fd`; false when there is none.
  bool Take(int fd, std::string* path) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = names_.find(fd);
    if (it == names_.end()) {
      return false;
    }
    if (path != nullptr) {
      *path = std::move(it->second);
    }
    names_.erase(it);
    return true;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<int, std::string> names_;
};

NameTable& Names() {
  static NameTable* table = new NameTable;  // Never destroyed: calls may come during exit.
  return *table;
}

// Bytes moved per read and write when a buffer has to be copied through our own memory.
constexpr unsigned kChunkBytes = 1U << 20;

// Writes `len` bytes from `src` to `fd` at `offset` on, going on after short writes. Returns
// the bytes written, or a negative errno when none were.
int64_t WriteAll(io_uring* ring, int fd, const unsigned char* src, size_t len, uint64_t offset) {
  size_t done = 0;
  while (done < len) {
    const auto want = static_cast<unsigned>(std::min<size_t>(len - done, INT32_MAX));
    const int n = RingWrite(ring, fd, src + done, want, offset + done);
    if (n <= 0) {
      return done > 0 || n == 0 ? static_cast<int64_t>(done) : n;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

// A read-only mapping of the first bytes of a buffer descriptor (a memfd, a file, a dma-buf):
// `count` bytes, or fewer when the buffer is shorter, so that nothing past its end is ever
// mapped. Not ok() when the descriptor reports no length or cannot be mapped for reading.
class BufferMapping {
 public:
  BufferMapping(int fd, uint32_t count) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
      return;
    }
    // A dma-buf is no regular file but reports its length and maps; a pipe reports none.
    const auto length = static_cast<uint64_t>(std::max<off_t>(st.st_size, 0));
    if (length == 0) {
      // An empty file that could be read: nothing to map, nothing to write.
      ok_ = S_ISREG(st.st_mode) && (::fcntl(fd, F_GETFL) & O_ACCMODE) != O_WRONLY;
      return;
    }
    size_ = std::min<uint64_t>(count, length);
    void* addr = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (addr != MAP_FAILED) {
      data_ = static_cast<const unsigned char*>(addr);
      ok_ = true;
    }
  }
  ~BufferMapping() {
    if (data_ != nullptr) {
      ::munmap(const_cast<unsigned char*>(data_), size_);
    }
  }
  BufferMapping(const BufferMapping&) = delete;
  BufferMapping& operator=(const BufferMapping&) = delete;

  bool ok() const { return ok_; }
  const unsigned char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  bool ok_ = false;
  const unsigned char* data_ = nullptr;
  size_t size_ = 0;
};

// Reads `count` bytes from the start of `bufferFd` and writes them to the start of `fd`, one
// chunk at a time. Returns the bytes written, or a negative errno when none were.
int32_t CopyThroughBounceBuffer(io_uring* ring, int fd, uint32_t count, int bufferFd) {
  const unsigned chunk = std::min<unsigned>(count, kChunkBytes);
  std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[chunk]);
  if (!buf) {
    return -ENOMEM;
  }
  uint64_t done = 0;
  while (done < count) {
    const auto want = static_cast<unsigned>(std::min<uint64_t>(count - done, chunk));
    const int got = RingRead(ring, bufferFd, buf.get(), want, done);
    if (got <= 0) {
      // The buffer ended early (0) or cannot be read: report what was written, if anything.
      return done > 0 ? static_cast<int32_t>(done) : got;
    }
    const int64_t put = WriteAll(ring, fd, buf.get(), static_cast<size_t>(got), done);
    if (put < 0) {
      return done > 0 ? static_cast<int32_t>(done) : static_cast<int32_t>(put);
    }
    done += static_cast<uint64_t>(put);
    if (put < got) {
      break;  // The file took no more.
    }
  }
  return static_cast<int32_t>(done);
}

}  // namespace

extern "C" {

int32_t zelkor_open_sync(io_uring* ring, const char* path, uint64_t /*size*/, const char* mode) {
  if (ring == nullptr || path == nullptr || mode == nullptr) {
    return -EINVAL;
  }
  int flags;
  if (std::strcmp(mode, "w") == 0) {
    flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  } else if (std::strcmp(mode, "r") == 0) {
    flags = O_RDONLY | O_CLOEXEC;
  } else {
    return -EINVAL;
  }
  int fd = RingOpenAt(ring, path, flags, 0666);
  if (fd == 0) {
    // Standard input was closed. Callers count 0 as failure, so move the file above it.
    const int moved = ::fcntl(0, F_DUPFD_CLOEXEC, 1);
    const int savedErrno = errno;
    ::close(0);
    if (moved < 0) {
      return -savedErrno;
    }
    fd = moved;
  }
  if (fd < 0) {
    return fd;
  }
  Names().Put(fd, path);
  return fd;
}

int32_t zelkor_write_sync(io_uring* ring, int32_t fd, uint32_t count, int32_t bufferFd) {
  if (ring == nullptr || count > static_cast<uint32_t>(INT32_MAX)) {
    return -EINVAL;
  }
  if (count == 0) {
    return 0;
  }
  // A buffer that can be mapped is written straight from its pages: one copy, as a plain
  // write(2) of the caller's memory would make. Anything else is read through a bounce buffer.
  const BufferMapping mapping(bufferFd, count);
  if (mapping.ok()) {
    return static_cast<int32_t>(WriteAll(ring, fd, mapping.data(), mapping.size(), 0));
  }
  return CopyThroughBounceBuffer(ring, fd, count, bufferFd);
}

int32_t zelkor_close_sync(io_uring* ring, int32_t fd) {
  if (ring == nullptr) {
    return -EINVAL;
  }
  Names().Take(fd, nullptr);  // Before the close: afterwards the number may be reused.
  return RingClose(ring, fd);
}

int32_t zelkor_remove_sync(io_uring* ring, int32_t fd) {
  if (ring == nullptr) {
    return -EINVAL;
  }
  std::string path;
  if (!Names().Take(fd, &path)) {
    return -EBADF;
  }
  int ret = RingUnlinkAt(ring, path.c_str(), 0);
  if (ret == -EISDIR) {
    ret = RingUnlinkAt(ring, path.c_str(), AT_REMOVEDIR);  // remove(3) removes directories too.
  }
  const int closed = RingClose(ring, fd);
  return ret != 0 ? ret : closed;
}

}  // extern "C"
