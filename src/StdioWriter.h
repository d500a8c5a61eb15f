// The standard I/O writer behind FileOperate::WriteFileStdio and WriteFileAppendStdio.
#ifndef FILE_OPERATE_SRC_STDIO_WRITER_H_
#define FILE_OPERATE_SRC_STDIO_WRITER_H_

#include <cstddef>
#include <string>

enum class StdioMode {
  kTruncate,  // As fopen "w": created or truncated, written through the stream's buffer.
  kAppend,    // As fopen "a", unbuffered: one write(2) loop per record on an O_APPEND descriptor.
};

// Writes `size` bytes from `addr` to `path`, logging each failure under `caller`. The open never
// waits (O_NONBLOCK: a FIFO without a reader fails it at once) and its descriptor is
// close-on-exec and 3 or above. A FIFO at `path` is refused ("not a regular file or device"; a
// socket fails the open); a regular file or a device is written through a stream as fopen's
// would be.
// Returns 0, or -1 after one ERROR line: "addr is null", "fopen failed", the refusal, "fwrite
// failed" or "fclose failed".
int WriteThroughStdio(const char* caller, const std::string& path, StdioMode mode,
                      const unsigned char* addr, size_t size);

#endif  // FILE_OPERATE_SRC_STDIO_WRITER_H_
