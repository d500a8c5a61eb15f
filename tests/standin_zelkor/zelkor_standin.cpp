// A stand-in ring file-I/O library: the four calls of zelkor.h kept with plain system calls and
// nothing else, as plainly as they can be. It never submits to the ring (only a null one is
// refused), keeps no pipes and copies every byte through a buffer of its own. CI links the
// service against it (.ci/zelkor_standin.sh) to show which tests hold for any library that keeps
// the contract, and that the others say they need ours.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "sysio/move_all.h"
#include "sysio/scoped_fd.h"
#include "sysio/stdio_fds.h"
#include "zelkor/zelkor.h"

namespace {

constexpr size_t kChunk = 64U << 10;

// The name each descriptor of zelkor_open_sync was opened under, with the file it opened: a
// number whose file is another by now (closed behind our back and reused) is not ours, and the
// same number in another descriptor table (a thread that unshared its table) has an entry of its
// own beside it, told apart by its file. A fork(2) child's entries are its parent's, told apart
// by the process that made them.
struct Name {
  std::string path;
  dev_t dev;
  ino_t ino;
  pid_t pid;
};

class Names {
 public:
  void Put(int fd, const char* path, const struct stat& st) {
    const std::lock_guard<std::mutex> lock(mutex_);
    Drop(fd, st, false, nullptr);
    names_.emplace(fd, Name{path, st.st_dev, st.st_ino, ::getpid()});
  }
  // Takes the entry of `fd` for the file that it names now out; false when there is none, and,
  // `forRemoval`, when the entry's name is gone or names another file now.
  bool Take(int fd, bool forRemoval, std::string* path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      return false;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    return Drop(fd, st, forRemoval, path);
  }
  // A fork waits until no thread holds the lock, so that the child's copy is whole.
  void LockForFork() { mutex_.lock(); }
  void UnlockAfterFork() { mutex_.unlock(); }

 private:
  static bool Same(const Name& name, const struct stat& st) {
    return name.dev == st.st_dev && name.ino == st.st_ino;
  }
  bool Drop(int fd, const struct stat& st, bool forRemoval, std::string* path) {
    const auto [first, last] = names_.equal_range(fd);
    for (auto it = first; it != last; ++it) {
      if (it->second.pid == ::getpid() && Same(it->second, st)) {
        struct stat named {};
        if (forRemoval &&
            (::stat(it->second.path.c_str(), &named) != 0 || !Same(it->second, named))) {
          return false;
        }
        if (path != nullptr) {
          *path = it->second.path;
        }
        names_.erase(it);
        return true;
      }
    }
    return false;
  }

  std::mutex mutex_;
  std::unordered_multimap<int, Name> names_;
};

Names& TheNames() {
  static Names* const names = new Names;  // Never destroyed: called during exit too.
  return *names;
}

[[maybe_unused]] const bool g_forkHandlers =
    ::pthread_atfork([] { TheNames().LockForFork(); }, [] { TheNames().UnlockAfterFork(); },
                     [] { TheNames().UnlockAfterFork(); }) == 0;

int Open(const char* path, int flags) {
  int fd;
  do {
    fd = ::open(path, flags, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// "w": as fopen "w", but non-blocking, so that a FIFO without a reader fails at once (ENXIO, as
// a socket does), and above 0-2. "r": a path descriptor, which opens nothing that could wait.
int OpenFor(const char* path, bool write) {
  if (write) {
    return sysio::OpenAboveStdio(
        [path] { return Open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC); });
  }
  return sysio::MoveAboveStdio(Open(path, O_PATH | O_CLOEXEC));
}

// Reads up to `len` bytes of the buffer from `at` without waiting: a zero-timeout poll first,
// then a read at the offset, or, where the descriptor has no offsets, what it holds now.
// Returns the bytes (0: none now, or the end), or -1 with errno set.
ssize_t ReadNow(int fd, char* out, size_t len, uint64_t at, bool* positional) {
  if (fd < 0) {
    errno = EBADF;  // poll(2) would pass over it.
    return -1;
  }
  pollfd p{fd, POLLIN, 0};
  int ready;
  while ((ready = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  if (ready < 0 || (p.revents & POLLNVAL) != 0) {
    errno = ready < 0 ? errno : EBADF;
    return -1;
  }
  if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
    return 0;
  }
  for (;;) {
    const ssize_t n =
        *positional ? ::pread(fd, out, len, static_cast<off_t>(at)) : ::read(fd, out, len);
    if (n < 0 && errno == ESPIPE && *positional) {
      *positional = false;  // A pipe, socket or terminal: it reads as it reads, without offsets.
    } else if (n >= 0 || errno != EINTR) {
      return n;
    }
  }
}

// Writes `len` bytes to `fd` from its offset `at` on (one without offsets, a pipe or socket,
// takes them in order), going on after short writes. Only write(2) and pwrite(2): the
// destination gets copies, never the buffer's pages.
sysio::Moved WriteAt(int fd, const char* data, size_t len, uint64_t at) {
  return sysio::MoveAll(len, [&](uint64_t left, uint64_t done) -> ssize_t {
    const ssize_t n = ::pwrite(fd, data + done, left, static_cast<off_t>(at + done));
    return n < 0 && errno == ESPIPE ? ::write(fd, data + done, left) : n;
  });
}

// A read-only shared mapping of the first `len` bytes of `fd`, unmapped when it goes.
class Mapping {
 public:
  Mapping(int fd, size_t len)
      : len_(len), addr_(::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0)) {}
  ~Mapping() {
    if (addr_ != MAP_FAILED) {
      ::munmap(addr_, len_);
    }
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  const char* data() const {
    return addr_ == MAP_FAILED ? nullptr : static_cast<const char*>(addr_);
  }
  size_t size() const { return len_; }

 private:
  size_t len_;
  void* addr_;
};

// A descriptor that maps but cannot be read (a dma-buf): its first bytes, up to its size, are
// written from a read-only mapping, unmapped again before the call returns.
int32_t WriteFromMapping(int fd, uint32_t count, int bufferFd, int readError) {
  struct stat st {};
  if (::fstat(bufferFd, &st) != 0 || st.st_size <= 0) {
    return -readError;
  }
  const Mapping map(bufferFd, std::min<size_t>(count, static_cast<size_t>(st.st_size)));
  if (map.data() == nullptr) {
    return -readError;
  }
  const sysio::Moved moved = WriteAt(fd, map.data(), map.size(), 0);
  return moved.bytes > 0 || moved.error == 0 ? static_cast<int32_t>(moved.bytes) : -moved.error;
}

}  // namespace

extern "C" {

int32_t zelkor_open_sync(io_uring* ring, const char* path, uint64_t /*size*/, const char* mode) {
  if (ring == nullptr || path == nullptr || mode == nullptr) {
    return -EINVAL;
  }
  const bool write = std::strcmp(mode, "w") == 0;
  if (!write && std::strcmp(mode, "r") != 0) {
    return -EINVAL;
  }
  sysio::ScopedFd fd(OpenFor(path, write));
  if (fd.get() < 0) {
    return -errno;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return -errno;
  }
  if (write && S_ISFIFO(st.st_mode)) {
    return -ESPIPE;  // A FIFO with a reader: closed again, before a byte.
  }
  TheNames().Put(fd.get(), path, st);
  return fd.Release();
}

int32_t zelkor_write_sync(io_uring* ring, int32_t fd, uint32_t count, int32_t bufferFd) {
  if (ring == nullptr || count > static_cast<uint32_t>(INT32_MAX)) {
    return -EINVAL;
  }
  std::vector<char> chunk(std::min<size_t>(count, kChunk));
  bool positional = true;
  uint64_t done = 0;
  int error = 0;
  while (done < count) {
    const ssize_t got =
        ReadNow(bufferFd, chunk.data(), std::min<size_t>(count - done, kChunk), done, &positional);
    if (got < 0 && done == 0 && errno != EAGAIN) {
      return WriteFromMapping(fd, count, bufferFd, errno);  // Or the read's errno, if it maps not.
    }
    if (got <= 0) {
      error = got < 0 && errno != EAGAIN ? errno : 0;
      break;
    }
    const sysio::Moved moved = WriteAt(fd, chunk.data(), static_cast<size_t>(got), done);
    done += moved.bytes;
    if (moved.bytes < static_cast<uint64_t>(got)) {
      error = moved.error;
      break;
    }
  }
  return done > 0 || error == 0 ? static_cast<int32_t>(done) : -error;
}

int32_t zelkor_close_sync(io_uring* ring, int32_t fd) {
  TheNames().Take(fd, false, nullptr);  // Before the close: afterwards the number may be reused.
  const int closed = ::close(fd) == 0 ? 0 : -errno;
  return ring == nullptr ? -EINVAL : closed;
}

int32_t zelkor_remove_sync(io_uring* ring, int32_t fd) {
  std::string path;
  if (!TheNames().Take(fd, true, &path)) {
    return -EBADF;
  }
  if (ring == nullptr) {
    ::close(fd);
    return -EINVAL;
  }
  int ret = ::unlinkat(AT_FDCWD, path.c_str(), 0) == 0 ? 0 : -errno;
  if (ret == -EISDIR) {
    ret = ::unlinkat(AT_FDCWD, path.c_str(), AT_REMOVEDIR) == 0 ? 0 : -errno;  // As remove(3).
  }
  const int closed = ::close(fd) == 0 ? 0 : -errno;
  return ret != 0 ? ret : closed;
}

}  // extern "C"
