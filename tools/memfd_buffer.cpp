#include "memfd_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace {

std::string Describe(const char* what, int savedErrno) {
  return std::string(what) + ": " + std::strerror(savedErrno);
}

}  // namespace

MemfdBuffer::~MemfdBuffer() { Reset(); }

MemfdBuffer::MemfdBuffer(MemfdBuffer&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      addr_(std::exchange(other.addr_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

MemfdBuffer& MemfdBuffer::operator=(MemfdBuffer&& other) noexcept {
  if (this != &other) {
    Reset();
    fd_ = std::exchange(other.fd_, -1);
    addr_ = std::exchange(other.addr_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void MemfdBuffer::Reset() {
  if (addr_ != nullptr) {
    ::munmap(addr_, size_);
    addr_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  size_ = 0;
}

bool MemfdBuffer::Open(std::string* error) {
  Reset();
  fd_ = ::memfd_create("fileop-buffer", MFD_CLOEXEC);
  if (fd_ < 0) {
    *error = Describe("memfd_create", errno);
    return false;
  }
  return true;
}

bool MemfdBuffer::Map(std::string* error) {
  if (size_ == 0) {
    return true;
  }
  void* map = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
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
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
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
    if (static_cast<size_t>(got) > limit - total) {
      Reset();  // Checked before the memfd takes these bytes, so it never holds more than limit.
      return Fill::kOverLimit;
    }
    for (size_t done = 0; done < static_cast<size_t>(got);) {
      const ssize_t put = ::write(fd_, chunk.data() + done, static_cast<size_t>(got) - done);
      if (put < 0 && errno == EINTR) {
        continue;
      }
      if (put <= 0) {
        *error = Describe("write", put < 0 ? errno : ENOSPC);
        Reset();
        return Fill::kBufferFailed;
      }
      done += static_cast<size_t>(put);
    }
    total += static_cast<size_t>(got);
  }
  size_ = total;
  // Leave the descriptor at the start, as a buffer that was filled in place would be.
  if (::lseek(fd_, 0, SEEK_SET) != 0) {
    *error = Describe("lseek", errno);
    Reset();
    return Fill::kBufferFailed;
  }
  return Map(error) ? Fill::kDone : Fill::kBufferFailed;
}
