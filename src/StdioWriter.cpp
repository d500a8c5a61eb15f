#include "StdioWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "log/file_op_log.h"
#include "sysio/scoped_fd.h"
#include "sysio/stdio_fds.h"

namespace {

// Owns a stdio stream and closes it on every path. Close() reports fclose's result, since a
// failing fclose can mean that buffered data never reached the file.
class ScopedFile {
 public:
  explicit ScopedFile(FILE* fp) : fp_(fp) {}
  ~ScopedFile() {
    if (fp_ != nullptr) {
      std::fclose(fp_);
    }
  }
  ScopedFile(const ScopedFile&) = delete;
  ScopedFile& operator=(const ScopedFile&) = delete;

  FILE* get() const { return fp_; }

  int Close() {
    FILE* fp = fp_;
    fp_ = nullptr;
    return std::fclose(fp);
  }

 private:
  FILE* fp_;
};

// The open that fopen "w" or "a" makes, without waiting: a FIFO without a reader fails it at
// once with ENXIO, where fopen would wait for a reader for good. The descriptor never stays on
// one of 0-2 that the host has closed, where a line that a host thread writes there would reach
// the file: a truncating open that lands there is made again above them (which truncates that
// line away), and an appending one, whose bytes cannot be taken back, is made while placeholders
// hold the free ones. Returns the descriptor, or -1 with errno set.
int OpenWithoutWaiting(const std::string& path, StdioMode mode) {
  const int flags = O_WRONLY | O_CREAT | (mode == StdioMode::kAppend ? O_APPEND : O_TRUNC) |
                    O_CLOEXEC | O_NONBLOCK;
  const auto open = [&] {
    int fd;
    do {
      fd = ::open(path.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
  };
  if (mode == StdioMode::kTruncate) {
    return sysio::OpenAboveStdio(open);
  }
  const sysio::StdioPlaceholders held;
  return sysio::MoveAboveStdio(open());  // Should the host close one of them right now.
}

// A FIFO, which takes only part of a large write at a time: only a pipe has a pipe size. (No
// open(2) opens a socket.)
bool IsFifo(int fd) { return ::fcntl(fd, F_GETPIPE_SZ) >= 0; }

}  // namespace

int WriteThroughStdio(const char* caller, const std::string& path, StdioMode mode,
                      const unsigned char* addr, size_t size) {
  if (addr == nullptr) {
    FILE_OP_LOG_FOR(FILE_OP_LOG_ERROR, caller, "addr is null");
    return -1;
  }
  sysio::ScopedFd fd(OpenWithoutWaiting(path, mode));
  if (fd.get() < 0) {
    FILE_OP_LOG_FOR(FILE_OP_LOG_ERROR, caller, "fopen failed, file = %{public}s", path.c_str());
    return -1;
  }
  if (IsFifo(fd.get())) {
    FILE_OP_LOG_FOR(FILE_OP_LOG_ERROR, caller, "not a regular file or device, file = %{public}s",
                    path.c_str());
    return -1;
  }
  ScopedFile file(::fdopen(fd.get(), mode == StdioMode::kAppend ? "a" : "w"));
  if (file.get() == nullptr) {
    FILE_OP_LOG_FOR(FILE_OP_LOG_ERROR, caller, "fopen failed, file = %{public}s", path.c_str());
    return -1;
  }
  fd.Release();  // The stream closes it now.
  if (mode == StdioMode::kAppend) {
    // One fwrite becomes one write(2) loop on the O_APPEND descriptor, so a record is never
    // cut at the stream's buffer and interleaved with another appender's.
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
  }
  const size_t written = std::fwrite(addr, 1, size, file.get());
  const int closed = file.Close();
  if (written != size) {
    FILE_OP_LOG_FOR(FILE_OP_LOG_ERROR, caller,
                    "fwrite failed, writeSize = %{public}zu, inputSize = %{public}zu, "
                    "file = %{public}s",
                    written, size, path.c_str());
    return -1;
  }
  if (closed != 0) {
    FILE_OP_LOG_FOR(FILE_OP_LOG_ERROR, caller, "fclose failed, file = %{public}s", path.c_str());
    return -1;
  }
  return 0;
}
