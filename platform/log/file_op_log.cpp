#include "log/file_op_log.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "sysio/move_all.h"

namespace {

std::atomic<FileOpLogSink> g_sink{&FileOpDefaultLogSink};

// Serialises the default sink's writes, so that a line that the kernel takes in more than one
// piece (a pipe, a line longer than PIPE_BUF) still never interleaves with another thread's.
// Held across fork(2) by the handlers below, so that a child never inherits it locked by a
// thread that does not exist there.
std::mutex g_stderrMutex;

void LockForFork() { g_stderrMutex.lock(); }
void UnlockAfterFork() { g_stderrMutex.unlock(); }

// Installed when the facility is loaded, before any caller can log.
const bool g_forkHandlersInstalled = (FileOpLogInstallForkHandlers(), true);

}  // namespace

void FileOpLogInstallForkHandlers() {
  static const bool installed =
      ::pthread_atfork(&LockForFork, &UnlockAfterFork, &UnlockAfterFork) == 0;
  (void)installed;
}

char FileOpLevelLetter(int level) {
  switch (level) {
    case FILE_OP_LOG_DEBUG:
      return 'D';
    case FILE_OP_LOG_INFO:
      return 'I';
    case FILE_OP_LOG_WARN:
      return 'W';
    case FILE_OP_LOG_ERROR:
      return 'E';
    case FILE_OP_LOG_FATAL:
      return 'F';
    default:
      return '?';
  }
}

namespace {

// Copies `fmt` without the privacy marks that follow a conversion's '%'. "%%" is a literal '%',
// so a mark after it is ordinary text and stays.
std::string DropPrivacyMarks(const char* fmt) {
  static constexpr const char* kMarks[] = {"{public}", "{private}"};
  std::string out;
  out.reserve(std::strlen(fmt));
  for (const char* p = fmt; *p != '\0';) {
    if (*p != '%') {
      out.push_back(*p++);
      continue;
    }
    out.push_back(*p++);
    if (*p == '%') {
      out.push_back(*p++);
      continue;
    }
    for (const char* mark : kMarks) {
      const size_t len = std::strlen(mark);
      if (std::strncmp(p, mark, len) == 0) {
        p += len;
        break;
      }
    }
  }
  return out;
}

// printf-style formatting into a string of whatever length the result needs.
std::string FormatV(const char* fmt, va_list args) {
  char stackBuf[512];
  va_list copy;
  va_copy(copy, args);
  const int needed = std::vsnprintf(stackBuf, sizeof(stackBuf), fmt, copy);
  va_end(copy);
  if (needed < 0) {
    return std::string(fmt);
  }
  if (static_cast<size_t>(needed) < sizeof(stackBuf)) {
    return std::string(stackBuf, static_cast<size_t>(needed));
  }
  std::string out(static_cast<size_t>(needed) + 1, '\0');
  std::vsnprintf(&out[0], out.size(), fmt, args);
  out.resize(static_cast<size_t>(needed));
  return out;
}

}  // namespace

FileOpLogSink FileOpSetLogSink(FileOpLogSink sink) {
  return g_sink.exchange(sink != nullptr ? sink : &FileOpDefaultLogSink);
}

void FileOpDefaultLogSink(int /*type*/, int level, uint32_t domain, const char* tag,
                          const char* line) {
  char head[64];
  const int headLen =
      std::snprintf(head, sizeof(head), "%c 0x%X/", FileOpLevelLetter(level), domain);
  std::string record;
  record.reserve(static_cast<size_t>(headLen) + std::strlen(tag) + std::strlen(line) + 3);
  record.append(head, static_cast<size_t>(headLen)).append(tag).append(": ").append(line);
  record.push_back('\n');

  std::lock_guard<std::mutex> lock(g_stderrMutex);
  // Nowhere to report a failing standard error: what it did not take of the record is dropped.
  sysio::MoveAll(record.size(), [&](uint64_t left, uint64_t done) {
    return ::write(STDERR_FILENO, record.data() + done, static_cast<size_t>(left));
  });
}

void FileOpLogPrint(int type, int level, uint32_t domain, const char* tag, const char* fmt, ...) {
  const int savedErrno = errno;
  const std::string plainFmt = DropPrivacyMarks(fmt);
  va_list args;
  va_start(args, fmt);
  const std::string line = FormatV(plainFmt.c_str(), args);
  va_end(args);
  errno = savedErrno;  // The sink sees the errno of the code that logs, whatever formatting did.
  g_sink.load()(type, level, domain, tag, line.c_str());
  errno = savedErrno;
}
