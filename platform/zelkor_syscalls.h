// The system calls of the ring file-I/O library, one function per step, each with the system
// call's own arguments and convention (a result of -1 with errno set on failure). Every open,
// transfer, close and removal of the library goes through one of these, so that a step can be
// moved onto the caller's ring in this one place. None retries anything: the callers retry
// EINTR where the call may be repeated.
#ifndef FILE_OPERATE_PLATFORM_ZELKOR_SYSCALLS_H_
#define FILE_OPERATE_PLATFORM_ZELKOR_SYSCALLS_H_

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace zelkor {
namespace step {

// Opening, closing, removing.
inline int OpenAt(int dirFd, const char* path, int flags, mode_t mode) {
  return ::openat(dirFd, path, flags, mode);
}
inline int Close(int fd) { return ::close(fd); }
inline int UnlinkAt(int dirFd, const char* path, int flags) {
  return ::unlinkat(dirFd, path, flags);
}

// What a descriptor is, and where it stands.
inline int Fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
inline off_t Lseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
inline int Poll(pollfd* fds, nfds_t count, int timeoutMs) { return ::poll(fds, count, timeoutMs); }
// FIONREAD: the bytes that a pipe or socket holds.
inline int BytesHeld(int fd, int* bytes) { return ::ioctl(fd, FIONREAD, bytes); }

// Moving bytes.
inline ssize_t SendFile(int outFd, int inFd, off_t* offset, size_t count) {
  return ::sendfile(outFd, inFd, offset, count);
}
inline ssize_t Splice(int inFd, loff_t* inOffset, int outFd, loff_t* outOffset, size_t len,
                      unsigned flags) {
  return ::splice(inFd, inOffset, outFd, outOffset, len, flags);
}
inline ssize_t Write(int fd, const void* buf, size_t count) { return ::write(fd, buf, count); }
inline ssize_t Read(int fd, void* buf, size_t count) { return ::read(fd, buf, count); }
inline ssize_t Pread(int fd, void* buf, size_t count, off_t offset) {
  return ::pread(fd, buf, count, offset);
}
inline ssize_t PreadV2(int fd, const iovec* iov, int count, off_t offset, int flags) {
  return ::preadv2(fd, iov, count, offset, flags);
}

// The pipe pair and the mapping of a buffer (MAP_FAILED with errno on failure).
inline int Pipe2(int fds[2], int flags) { return ::pipe2(fds, flags); }
inline int SetPipeSize(int fd, int bytes) { return ::fcntl(fd, F_SETPIPE_SZ, bytes); }
inline int PipeSize(int fd) { return ::fcntl(fd, F_GETPIPE_SZ); }
inline void* Mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset) {
  return ::mmap(addr, len, prot, flags, fd, offset);
}
inline int Munmap(void* addr, size_t len) { return ::munmap(addr, len); }

}  // namespace step
}  // namespace zelkor

#endif  // FILE_OPERATE_PLATFORM_ZELKOR_SYSCALLS_H_
