// The system calls that the ring library makes as they are, on every route: they have no ring
// form (what a descriptor is and where it stands, sendfile, the pipe pair, a mapping), so they are
// never steps. Each returns what its system call returns, -1 with errno set on failure. The
// other system calls of the library are its steps (step_forms.h) and liburing's of the rings
// themselves, the getpid(2), gettid(2) and kcmp(2) of caller_context.cpp, the stat(2), fstat(2)
// and gettid(2) of the name table (names.cpp), the mincore(2) of pipe_pool.cpp, the
// sched_yield(2) of a ring step that waits, and those of platform/sysio/ (the opens, moves and
// closes of descriptors, the process incarnation's getpid(2) and its page).
#ifndef FILE_OPERATE_PLATFORM_ZELKOR_SYSTEM_CALLS_H_
#define FILE_OPERATE_PLATFORM_ZELKOR_SYSTEM_CALLS_H_

#include <fcntl.h>
#include <linux/dma-buf.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstddef>

namespace zelkor {
namespace sys {

// What a descriptor is, and where it stands.
inline int Fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
inline int Fstatfs(int fd, struct statfs* st) { return ::fstatfs(fd, st); }
inline int Stat(const char* path, struct stat* st) { return ::stat(path, st); }
inline off_t Lseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
inline int StatusFlags(int fd) { return ::fcntl(fd, F_GETFL); }
inline int Poll(pollfd* fds, nfds_t count, int timeoutMs) { return ::poll(fds, count, timeoutMs); }
// FIONREAD: the bytes that a pipe or socket holds.
inline int BytesHeld(int fd, int* bytes) { return ::ioctl(fd, FIONREAD, bytes); }
inline ssize_t SendFile(int outFd, int inFd, off_t* offset, size_t count) {
  return ::sendfile(outFd, inFd, offset, count);
}
// The pipe pair and the mapping of a buffer (MAP_FAILED with errno on failure).
inline int Pipe2(int fds[2], int flags) { return ::pipe2(fds, flags); }
inline int SetPipeSize(int fd, int bytes) { return ::fcntl(fd, F_SETPIPE_SZ, bytes); }
inline int PipeSize(int fd) { return ::fcntl(fd, F_GETPIPE_SZ); }
inline void* Mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset) {
  return ::mmap(addr, len, prot, flags, fd, offset);
}
inline int Munmap(void* addr, size_t len) { return ::munmap(addr, len); }
// DMA_BUF_IOCTL_SYNC: the start or end of the CPU's access to a dma-buf's mapping (ENOTTY for any
// other kind of descriptor).
inline int DmaBufSync(int fd, unsigned long long flags) {
  dma_buf_sync sync{};
  sync.flags = flags;
  return ::ioctl(fd, DMA_BUF_IOCTL_SYNC, &sync);
}

}  // namespace sys
}  // namespace zelkor

#endif  // FILE_OPERATE_PLATFORM_ZELKOR_SYSTEM_CALLS_H_
