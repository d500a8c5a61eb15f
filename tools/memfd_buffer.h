// A buffer as a camera hands one to the service: a memfd, mapped into this process, so that the
// ring path reads the descriptor and the standard I/O fallback reads the same bytes at addr().
#ifndef FILE_OPERATE_TOOLS_MEMFD_BUFFER_H_
#define FILE_OPERATE_TOOLS_MEMFD_BUFFER_H_

#include <cstddef>
#include <string>

#include "sysio/scoped_fd.h"

class MemfdBuffer {
 public:
  MemfdBuffer() = default;
  ~MemfdBuffer();
  MemfdBuffer(MemfdBuffer&& other) noexcept;
  MemfdBuffer& operator=(MemfdBuffer&& other) noexcept;
  MemfdBuffer(const MemfdBuffer&) = delete;
  MemfdBuffer& operator=(const MemfdBuffer&) = delete;

  // A zero-filled buffer of `size` bytes, mapped read-write. False, with *error set, on failure.
  bool Allocate(size_t size, std::string* error);
  enum class Fill { kDone, kOverLimit, kReadFailed, kBufferFailed };
  // The whole of what `fd` (a file, a pipe, a terminal) gives until its end, if that is at most
  // `limit` bytes. The memfd never holds more than `limit` bytes: at the first read that takes
  // the total past it, the buffer is dropped and kOverLimit returned without reading on. An
  // empty input gives a buffer of size 0 with a descriptor and no mapping. kReadFailed sets
  // *error to why `fd` could not be read ("Bad file descriptor"), kBufferFailed to the step of
  // the buffer's own that failed and why ("write: File too large", "mmap: ...").
  Fill ReadAll(int fd, size_t limit, std::string* error);

  int fd() const { return fd_.get(); }
  unsigned char* addr() const { return addr_; }
  size_t size() const { return size_; }

 private:
  void Reset();
  bool Open(std::string* error);
  bool Map(std::string* error);

  sysio::ScopedFd fd_;
  unsigned char* addr_ = nullptr;
  size_t size_ = 0;
};

#endif  // FILE_OPERATE_TOOLS_MEMFD_BUFFER_H_
