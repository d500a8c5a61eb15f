#include "zelkor/buffer_mapping.h"

#include <linux/dma-buf.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

#include "zelkor/system_calls.h"

namespace zelkor {
namespace {

// Asked each time (glibc answers from what the kernel gave the process at its start): a one-time
// initialisation that a fork(2) could find begun would leave the child waiting on it.
size_t SystemPageSize() { return static_cast<size_t>(::sysconf(_SC_PAGESIZE)); }

// One sync call, retried while a signal interrupts its wait for the device's fences.
int Sync(int fd, unsigned long long flags) {
  int ret;
  do {
    ret = sys::DmaBufSync(fd, flags);
  } while (ret != 0 && (errno == EINTR || errno == EAGAIN));
  return ret;
}

}  // namespace

size_t MappingLength(int fd, const struct stat& st, size_t len) {
  size_t page = SystemPageSize();
  // Only a file whose block is larger than a page can be hugetlb: the fstatfs(2) is not made for
  // the others.
  if (st.st_blksize > 0 && static_cast<size_t>(st.st_blksize) > page) {
    struct statfs fs {};
    if (sys::Fstatfs(fd, &fs) == 0 &&
        fs.f_type == static_cast<decltype(fs.f_type)>(HUGETLBFS_MAGIC)) {
      page = static_cast<size_t>(st.st_blksize);
    }
  }
  return (len + page - 1) / page * page;
}

BufferMapping::BufferMapping(int fd, const struct stat& st, size_t len)
    : mapped_(MappingLength(fd, st, len)) {
  void* addr = sys::Mmap(nullptr, mapped_, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
  if (addr != MAP_FAILED) {
    data_ = static_cast<const unsigned char*>(addr);
  } else {
    error_ = errno;
  }
}

BufferMapping::~BufferMapping() {
  if (data_ != nullptr) {
    sys::Munmap(const_cast<unsigned char*>(data_), mapped_);
  }
}

DmaBufReadBracket::DmaBufReadBracket(int fd) : fd_(fd) {
  if (Sync(fd, DMA_BUF_SYNC_START | DMA_BUF_SYNC_READ) == 0) {
    started_ = true;
  } else if (errno != ENOTTY && errno != ENOSYS) {
    error_ = errno;
  }
}

DmaBufReadBracket::~DmaBufReadBracket() {
  if (started_) {
    Sync(fd_, DMA_BUF_SYNC_END | DMA_BUF_SYNC_READ);  // The bytes are written: nothing to undo.
  }
}

}  // namespace zelkor
