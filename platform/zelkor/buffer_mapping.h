// A read-only mapping of a buffer descriptor, and the bracket that a dma-buf's mapping is read
// in: the parts of the mapped route that a mapping made for one call and a registered buffer's
// kept mapping share.
#ifndef FILE_OPERATE_PLATFORM_ZELKOR_BUFFER_MAPPING_H_
#define FILE_OPERATE_PLATFORM_ZELKOR_BUFFER_MAPPING_H_

#include <sys/stat.h>

#include <cstddef>

namespace zelkor {

// The length that a mapping of `len` bytes of the file `st` of `fd` takes: `len` rounded up to
// the page size of that mapping, which for a hugetlb file is its huge page (st_blksize) and else
// the system's page. munmap(2) of a hugetlb mapping fails with EINVAL for any other length, and
// would leave the mapping behind.
size_t MappingLength(int fd, const struct stat& st, size_t len);

// A read-only, shared, populated mapping of the first `len` bytes of `fd` (whose status is `st`),
// released when it goes.
class BufferMapping {
 public:
  BufferMapping(int fd, const struct stat& st, size_t len);
  ~BufferMapping();
  BufferMapping(const BufferMapping&) = delete;
  BufferMapping& operator=(const BufferMapping&) = delete;

  // Null when the mapping failed, with error() its errno.
  const unsigned char* data() const { return data_; }
  int error() const { return error_; }

 private:
  const unsigned char* data_ = nullptr;
  size_t mapped_ = 0;
  int error_ = 0;
};

// The CPU's read access to a dma-buf's mapping: DMA_BUF_SYNC_START with DMA_BUF_SYNC_READ when
// made, DMA_BUF_SYNC_END when it goes, so that a cache that is not coherent with the device holds
// the device's bytes while they are read. Any other kind of descriptor answers ENOTTY (or ENOSYS,
// under an emulator such as qemu-user that passes no such ioctl on) and gets no bracket. A start
// that fails otherwise leaves error() set: the mapping must not be read.
class DmaBufReadBracket {
 public:
  explicit DmaBufReadBracket(int fd);
  ~DmaBufReadBracket();
  DmaBufReadBracket(const DmaBufReadBracket&) = delete;
  DmaBufReadBracket& operator=(const DmaBufReadBracket&) = delete;

  int error() const { return error_; }
  // Whether `fd` took the start: it is a dma-buf.
  bool started() const { return started_; }

 private:
  int fd_;
  bool started_ = false;
  int error_ = 0;
};

}  // namespace zelkor

#endif  // FILE_OPERATE_PLATFORM_ZELKOR_BUFFER_MAPPING_H_
