/*
 * Owns a memfd and its shared mapping as one unit. Allocate and ReadAll both begin with Open,
 * which drops any earlier contents, then give the memfd its bytes, set size_ and finish with Map.
 * Their failure paths go through Reset, leaving no descriptor, no mapping and size 0.
 */
#include "memfd_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "sysio/move_all.h"

namespace {

std::string Describe(const char* what, int savedErrno) {
  return std::string(what) + ": " + std::strerror(savedErrno);
}

}  // namespace

MemfdBuffer::~MemfdBuffer() { Reset(); }

// The source is left with a null address and size 0, so its destructor unmaps nothing.
MemfdBuffer::MemfdBuffer(MemfdBuffer&& other) noexcept
    : fd_(std::move(other.fd_)),
      addr_(std::exchange(other.addr_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

MemfdBuffer& MemfdBuffer::operator=(MemfdBuffer&& other) noexcept {
  // Without this test a self-move would release the very buffer it is meant to keep.
  if (this != &other) {
    Reset();
    fd_ = std::move(other.fd_);
    addr_ = std::exchange(other.addr_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void MemfdBuffer::Reset() {
  // munmap needs the mapped length, so size_ is cleared only afterwards.
  if (addr_ != nullptr) {
    ::munmap(addr_, size_);
    addr_ = nullptr;
  }
  fd_.Reset();
  size_ = 0;
}

bool MemfdBuffer::Open(std::string* error) {
  Reset();
  fd_ = sysio::ScopedFd(::memfd_create("fileop-buffer", MFD_CLOEXEC));
  if (fd_.get() < 0) {
    *error = Describe("memfd_create", errno);
    return false;
  }
  return true;
}

bool MemfdBuffer::Map(std::string* error) {
  // mmap rejects a length of 0, so an empty buffer succeeds with addr_ left null.
  if (size_ == 0) {
    return true;
  }
  void* map = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), 0);
  if (map == MAP_FAILED) {
    *error = Describe("mmap", errno);
    Reset();
    return false;
  }
  addr_ = static_cast<unsigned char*>(map);
  return true;
}

bool MemfdBuffer::Allocate(size_t size, std::string* error) {
  if (!Open(error)) {
    return false;
  }
  // The file must have its length before it is mapped: touching mapped pages past its end raises
  // SIGBUS.
  if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) {
    *error = Describe("ftruncate", errno);
    Reset();
    return false;
  }
  size_ = size;
  return Map(error);
}

MemfdBuffer::Fill MemfdBuffer::ReadAll(int fd, size_t limit, std::string* error) {
  if (!Open(error)) {
    return Fill::kBufferFailed;
  }
  std::vector<char> chunk(1 << 20);
  size_t total = 0;
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      *error = std::strerror(errno);
      Reset();
      return Fill::kReadFailed;
    }
    if (got == 0) {
      break;
    }
    // total never exceeds limit, so the subtraction cannot wrap, whereas total + got could. With
    // limit 10 and total 8, a read of 3 is refused because 3 > 2.
    if (static_cast<size_t>(got) > limit - total) {
      Reset();  // Checked before the memfd takes these bytes, so it never holds more than limit.
      return Fill::kOverLimit;
    }
    const sysio::Moved put =
        sysio::MoveAll(static_cast<uint64_t>(got), [&](uint64_t left, uint64_t done) {
          // Starts at done, so that a short write goes on with the remaining bytes of the chunk.
          return ::write(fd_.get(), chunk.data() + done, static_cast<size_t>(left));
        });
    // A shortfall that carries no error is reported as ENOSPC.
    if (put.bytes < static_cast<uint64_t>(got)) {
      *error = Describe("write", put.error != 0 ? put.error : ENOSPC);
      Reset();
      return Fill::kBufferFailed;
    }
    total += static_cast<size_t>(got);
  }
  size_ = total;
  // Leave the descriptor at the start, as a buffer that was filled in place would be.
  if (::lseek(fd_.get(), 0, SEEK_SET) != 0) {
    *error = Describe("lseek", errno);
    Reset();
    return Fill::kBufferFailed;
  }
  return Map(error) ? Fill::kDone : Fill::kBufferFailed;
}
