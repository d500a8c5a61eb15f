#include "file_operate/FileOperate.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "RingOwners.h"
#include "StdioWriter.h"
#include "log/file_op_log.h"
#include "sysio/stdio_fds.h"
#include "zelkor/zelkor.h"

using std::nullopt;

namespace {

// Every ring holds one entry: each ring call is synchronous.
constexpr unsigned kRingEntries = 1;

// Directories are made private to the camera service; the umask applies on top.
constexpr mode_t kDirectoryMode = 0700;

// The ring path carries the byte count in a signed 32-bit result.
constexpr size_t kMaxRingWriteSize = INT32_MAX;

// The route of one call, asked once at its start: whether its ring calls may submit, and so must
// each hold their ring's lock. A call whose steps are the system calls leaves the rings alone,
// and waits for no other thread's call. A ring library that cannot say is taken to submit on
// every call.
bool CallSubmits() { return &zelkor_thread_submits == nullptr || zelkor_thread_submits() != 0; }

// The lock of a ring, held when the call submits to it.
std::unique_lock<std::mutex> RingLock(std::mutex& mutex, bool submits) {
  return submits ? std::unique_lock<std::mutex>(mutex) : std::unique_lock<std::mutex>();
}

// Opens `path` on the open ring, under its lock when the call submits; a failure is logged,
// naming `caller`, while the lock is still held. Returns the descriptor, or 0 or less on failure.
int32_t OpenOnRing(const char* caller, std::mutex& mutex, bool submits, io_uring* ring,
                   const std::string& path, size_t size, const char* mode) {
  const std::unique_lock<std::mutex> lock = RingLock(mutex, submits);
  const int32_t fd = zelkor_open_sync(ring, path.c_str(), size, mode);
  if (fd <= 0) {
    FILE_OP_LOG_FOR(
        FILE_OP_LOG_ERROR, caller,
        "zelkor_open_sync failed, fd = %{public}d, file = %{public}s, size = %{public}zu", fd,
        path.c_str(), size);
  }
  return fd;
}

// Out of line, so that the status record stays off the frames of CreateDirectories, which
// recurses once per '/'.
__attribute__((noinline)) bool IsDirectory(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && (st.st_mode & S_IFMT) == S_IFDIR;
}

}  // namespace

FileOperate& FileOperate::GetInstance() {
  static FileOperate instance;
  return instance;
}

FileOperate::FileOperate() : uringReady_(false) {
  std::memset(&openRing_, 0, sizeof(openRing_));
  std::memset(&closeRing_, 0, sizeof(closeRing_));
  std::memset(&writeRing_, 0, sizeof(writeRing_));
  Init();
}

// The rings stay up until the process ends: a late caller on another thread may still be
// inside a ring call while statics are destroyed. The instance leaves the owner list, so that
// the fork handlers no longer take its locks.
FileOperate::~FileOperate() {
  if (uringReady_) {
    RemoveRingOwner(this);
  }
}

void FileOperate::Init() {
  // A host that closed its standard descriptors must not find the rings there: they would take
  // its next standard error (a line written there would go nowhere) and its next opens.
  const sysio::StdioPlaceholders held;
  int ret = io_uring_queue_init(kRingEntries, &openRing_, 0);
  if (ret < 0) {
    FILE_OP_LOGE("init ring failed! ret:%{public}d", ret);
    return;
  }
  ret = io_uring_queue_init(kRingEntries, &closeRing_, 0);
  if (ret < 0) {
    FILE_OP_LOGE("init ring failed! ret:%{public}d", ret);
    io_uring_queue_exit(&openRing_);
    return;
  }
  ret = io_uring_queue_init(kRingEntries, &writeRing_, 0);
  if (ret < 0) {
    FILE_OP_LOGE("init ring failed! ret:%{public}d", ret);
    io_uring_queue_exit(&openRing_);
    io_uring_queue_exit(&closeRing_);
    return;
  }
  AddRingOwner(this, {&openMutex_, &closeMutex_, &writeMutex_});
  uringReady_ = true;
}

bool FileOperate::DirectoryExists(const std::string& path) { return IsDirectory(path.c_str()); }

// Each level of the chain holds only its own prefix and recurses once per '/', so the length
// cap bounds both the depth (at most PATH_MAX levels) and the memory held; the kernel takes no
// longer path anyway.
bool FileOperate::CreateDirectories(const std::string& path) {
  const size_t pos = path.rfind('/');
  if (pos == std::string::npos || path.size() >= PATH_MAX) {
    FILE_OP_LOGE("Invalid path: %{public}s", path.c_str());
    return false;
  }
  if (pos == 0) {
    return true;  // The directory part is the root, which always exists.
  }
  const std::string parent = path.substr(0, pos);
  if (DirectoryExists(parent)) {
    return true;
  }
  if (!CreateDirectories(parent)) {
    return false;  // The deeper level has logged.
  }
  if (::mkdir(parent.c_str(), kDirectoryMode) == 0) {
    return true;
  }
  // Made meanwhile by another thread or process, or reached again through a doubled '/'.
  if (errno == EEXIST && DirectoryExists(parent)) {
    return true;
  }
  FILE_OP_LOGE("Could not create directory %{public}s", parent.c_str());
  return false;
}

bool FileOperate::FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

size_t FileOperate::FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & S_IFMT) == S_IFDIR) {
    return 0;
  }
  return static_cast<size_t>(st.st_size);
}

std::optional<int64_t> FileOperate::GetFileSize(int fd) const {
  struct stat st {};
  FILE_OP_CHECK_RETURN_LOG(fstat(fd, &st) == -1, nullopt);
  return static_cast<int64_t>(st.st_size);
}

int FileOperate::WriteFile(const std::string& path, int bufferFd, unsigned char* addr,
                           size_t size) {
  if (size == 0) {
    FILE_OP_LOGE("size is 0");
    return -1;
  }
  if (WriteFileUring(path, bufferFd, size) == 0) {
    return 0;
  }
  return WriteFileStdio(path, addr, size);
}

int FileOperate::WriteFileUring(const std::string& path, int bufferFd, size_t size) {
  if (!uringReady_ || !RingsOwnedHere(this)) {
    FILE_OP_LOGE("uring init failed");
    return -1;
  }
  if (size > kMaxRingWriteSize) {
    FILE_OP_LOGE("size is too large for ring write, size = %{public}zu", size);
    return -1;
  }
  const bool submits = CallSubmits();
  const int32_t fd = OpenOnRing(__FUNCTION__, openMutex_, submits, &openRing_, path, size, "w");
  if (fd <= 0) {
    return -1;
  }
  const auto count = static_cast<uint32_t>(size);
  int32_t written;
  {
    const std::unique_lock<std::mutex> lock = RingLock(writeMutex_, submits);
    written = zelkor_write_sync(&writeRing_, fd, count, bufferFd);
  }
  {
    const std::unique_lock<std::mutex> lock = RingLock(closeMutex_, submits);
    const int32_t closed = zelkor_close_sync(&closeRing_, fd);
    if (closed != 0) {
      FILE_OP_LOGE("zelkor_close_sync failed, ret = %{public}d, file = %{public}s", closed,
                   path.c_str());
    }
  }
  if (written < static_cast<int32_t>(count)) {
    FILE_OP_LOGE(
        "zelkor_write_sync failed, ret = %{public}d, file = %{public}s, size = %{public}zu",
        written, path.c_str(), size);
    return -1;
  }
  return 0;
}

int FileOperate::WriteFileStdio(const std::string& path, unsigned char* addr, size_t size) {
  return WriteThroughStdio(__FUNCTION__, path, StdioMode::kTruncate, addr, size);
}

int FileOperate::WriteFileAppend(const std::string& path, int /*bufferFd*/, unsigned char* addr,
                                 size_t size) {
  if (size == 0) {
    FILE_OP_LOGE("size is 0");
    return -1;
  }
  return WriteFileAppendStdio(path, addr, size);
}

int FileOperate::WriteFileAppendStdio(const std::string& path, unsigned char* addr, size_t size) {
  return WriteThroughStdio(__FUNCTION__, path, StdioMode::kAppend, addr, size);
}

int FileOperate::RemoveFile(const std::string& path) {
  FILE_OP_LOGI("begin remove file[%{public}s]", path.c_str());
  if (!FileExists(path)) {
    FILE_OP_LOGW("file[%{public}s] not existed.", path.c_str());
    return 0;
  }
  if (RemoveFileUring(path) == 0 || RemoveFileStdio(path) == 0) {
    return 0;
  }
  const int removeErrno = errno;  // remove(3)'s, before anything else can change it.
  // strerror_r is either the GNU one, which returns the text, or the POSIX one, which fills the
  // buffer; both are safe on any thread, unlike strerror.
  struct ErrnoText {
    static const char* Of(const char* gnu, const char* /*buffer*/) { return gnu; }
    static const char* Of(int /*posix*/, const char* buffer) { return buffer; }
  };
  char buffer[128] = "";
  FILE_OP_LOGE("remove failed, errno = %{public}d (%{public}s), file = %{public}s", removeErrno,
               ErrnoText::Of(strerror_r(removeErrno, buffer, sizeof(buffer)), buffer),
               path.c_str());
  return -1;
}

int FileOperate::RemoveFileUring(const std::string& path) {
  if (!uringReady_ || !RingsOwnedHere(this)) {
    FILE_OP_LOGE("uring init failed");
    return -1;
  }
  const size_t size = FileSize(path);
  if (size == 0) {
    FILE_OP_LOGE("file size is error");
    return -1;
  }
  const bool submits = CallSubmits();
  const int32_t fd = OpenOnRing(__FUNCTION__, openMutex_, submits, &openRing_, path, size, "r");
  if (fd <= 0) {
    return -1;
  }
  int32_t removed;
  {
    const std::unique_lock<std::mutex> lock = RingLock(closeMutex_, submits);
    removed = zelkor_remove_sync(&closeRing_, fd);
    if (removed != 0) {
      FILE_OP_LOGE("zelkor_remove_sync failed, ret = %{public}d, file = %{public}s", removed,
                   path.c_str());
    }
    // Released whatever the removal returns, but after -EBADF: then the ring library could not
    // show that the number still holds what it opened (its name is gone or names another file
    // by now) and left it alone; it is this call's own.
    if (removed == -EBADF) {
      (void)zelkor_close_sync(&closeRing_, fd);
    }
  }
  return removed == 0 ? 0 : -1;
}

int FileOperate::RemoveFileStdio(const std::string& path) {
  return ::remove(path.c_str()) == 0 ? 0 : -1;
}

namespace {

// The registration calls of the ring library; a ring library without them keeps nothing, and
// every write goes as an unregistered one: 0.
int32_t RegisterWithRingLibrary(int bufferFd) {
  return &zelkor_register_buffer == nullptr ? 0 : zelkor_register_buffer(bufferFd);
}

int32_t UnregisterWithRingLibrary(int bufferFd) {
  return &zelkor_unregister_buffer == nullptr ? 0 : zelkor_unregister_buffer(bufferFd);
}

}  // namespace

int FileOperate::RegisterBuffer(int bufferFd) {
  const int32_t ret = RegisterWithRingLibrary(bufferFd);
  if (ret != 0) {
    FILE_OP_LOGE("zelkor_register_buffer failed, ret = %{public}d, bufferFd = %{public}d", ret,
                 bufferFd);
    return -1;
  }
  return 0;
}

int FileOperate::UnregisterBuffer(int bufferFd) {
  const int32_t ret = UnregisterWithRingLibrary(bufferFd);
  if (ret != 0) {
    FILE_OP_LOGE("zelkor_unregister_buffer failed, ret = %{public}d, bufferFd = %{public}d", ret,
                 bufferFd);
    return -1;
  }
  return 0;
}
