// The four calls of the ring file-I/O library. Each call takes its steps (steps.h) once,
// at its start, and makes every open, transfer, close and removal through them; the system calls
// that have no ring form are those of system_calls.h.
#include "zelkor/zelkor.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "sysio/stdio_fds.h"
#include "zelkor/buffer_copy.h"
#include "zelkor/names.h"
#include "zelkor/registered_buffers.h"
#include "zelkor/steps.h"
#include "zelkor/system_calls.h"

namespace {

using zelkor::Steps;

// The open step, retrying EINTR: the descriptor, or -1 with errno set.
int OpenAt(const Steps& steps, const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = steps.OpenAt(AT_FDCWD, path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The close step, never retried: the descriptor is gone after EINTR too.
int Close(const Steps& steps, int fd) { return steps.Close(fd) == 0 ? 0 : -errno; }

int Unlink(const Steps& steps, const char* path, int flags) {
  return steps.UnlinkAt(AT_FDCWD, path, flags) == 0 ? 0 : -errno;
}

// The creating, truncating open for "w". O_NONBLOCK keeps a FIFO at the path from waiting for a
// reader (the open fails with ENXIO) and a device from waiting in its writes. A FIFO with a
// reader is closed again and refused with -ESPIPE: it takes only part of a large write, and a
// splice or sendfile into it hands its reader references to the buffer's pages. (A socket at
// the path fails the open itself, with ENXIO.) Returns the descriptor, or a negative errno.
int OpenForWrite(const Steps& steps, const char* path) {
  // Descriptors 0-2 stay the host's even when it closed them: a descriptor that lands there is
  // opened again above them, truncating away what may have been written through it meanwhile.
  const int fd = sysio::OpenAboveStdio([&steps, path] {
    return OpenAt(steps, path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
  });
  if (fd < 0) {
    return -errno;
  }
  // Only a pipe has a pipe size: one fcntl(2), which does less work than an fstat(2), on the
  // path of every write.
  if (zelkor::sys::PipeSize(fd) >= 0) {
    Close(steps, fd);
    return -ESPIPE;
  }
  return fd;
}

// Records the name of `fd`, just opened, or closes it again when that cannot be done: a
// descriptor that zelkor_remove_sync could not remove would stay open.
int Recorded(const Steps& steps, int fd, const char* path) {
  if (!zelkor::PutName(fd, path)) {
    Close(steps, fd);
    return -ENOMEM;
  }
  return fd;
}

// Whether `path` names the file that `fd` has open (stat(2) follows a final symbolic link, as the
// open did; fstat(2) of a path descriptor tells the file it was opened on). A name that is gone,
// or that cannot be looked at, names nothing that `fd` can be shown to have open.
bool NamesFileOf(const std::string& path, int fd) {
  struct stat named {};
  struct stat opened {};
  return zelkor::sys::Fstat(fd, &opened) == 0 && zelkor::sys::Stat(path.c_str(), &named) == 0 &&
         zelkor::FileId::Of(named) == zelkor::FileId::Of(opened);
}

}  // namespace

extern "C" {

int32_t zelkor_open_sync(io_uring* ring, const char* path, uint64_t /*size*/, const char* mode) {
  if (ring == nullptr || path == nullptr || mode == nullptr) {
    return -EINVAL;
  }
  const Steps steps = Steps::For(ring);
  if (std::strcmp(mode, "w") == 0) {
    const int fd = OpenForWrite(steps, path);
    return fd < 0 ? fd : Recorded(steps, fd, path);
  }
  if (std::strcmp(mode, "r") != 0) {
    return -EINVAL;
  }
  // Only a name to remove later: a path descriptor, which opens nothing (no FIFO waits for a
  // writer, no device is woken). Nothing can be written through it, so one that lands on 0-2 is
  // simply moved.
  const int fd = sysio::MoveAboveStdio(OpenAt(steps, path, O_PATH | O_CLOEXEC, 0));
  if (fd < 0) {
    return -errno;
  }
  return Recorded(steps, fd, path);
}

int32_t zelkor_write_sync(io_uring* ring, int32_t fd, uint32_t count, int32_t bufferFd) {
  if (ring == nullptr || count > static_cast<uint32_t>(INT32_MAX)) {
    return -EINVAL;
  }
  if (count == 0) {
    return 0;
  }
  // Every route writes at the file position: put at the start, which also says what `fd` is (a
  // pipe or socket has no position).
  const bool toStream = zelkor::sys::Lseek(fd, 0, SEEK_SET) < 0;
  if (toStream && errno != ESPIPE) {
    return -errno;
  }
  return zelkor::CopyBuffer(Steps::For(ring), fd, count, bufferFd, toStream);
}

int32_t zelkor_close_sync(io_uring* ring, int32_t fd) {
  zelkor::DropNames(fd);  // Before the close: afterwards the number may be reused.
  const int closed = Close(Steps::For(ring), fd);
  return ring == nullptr ? -EINVAL : closed;
}

int32_t zelkor_remove_sync(io_uring* ring, int32_t fd) {
  std::string path;
  if (!zelkor::TakeName(fd, &path)) {
    return -EBADF;
  }
  const Steps steps = Steps::For(ring);
  if (ring == nullptr) {
    Close(steps, fd);
    return -EINVAL;
  }
  // The one rule of a removal: the name goes only while it names the file that the descriptor
  // has open. Else the number may have been closed behind the library's back and reused, and is
  // left as it was: open, with its entry (unless no memory is to be had for it again, when only a
  // close is left to it).
  if (!NamesFileOf(path, fd)) {
    (void)zelkor::PutName(fd, path.c_str());
    return -EBADF;
  }
  int ret = Unlink(steps, path.c_str(), 0);
  if (ret == -EISDIR) {
    ret = Unlink(steps, path.c_str(), AT_REMOVEDIR);  // remove(3) removes directories too.
  }
  const int closed = Close(steps, fd);
  return ret != 0 ? ret : closed;
}

int zelkor_thread_submits(void) { return zelkor::ThreadSubmits() ? 1 : 0; }

int32_t zelkor_register_buffer(int32_t bufferFd) { return zelkor::RegisterBuffer(bufferFd); }

int32_t zelkor_unregister_buffer(int32_t bufferFd) { return zelkor::UnregisterBuffer(bufferFd); }

}  // extern "C"
