#include "standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// The errno of the first write to standard output that failed; -1 when one failed whose errno
// was not seen; 0 while none has.
int g_outputError = 0;

// Bit `fd` set: standard descriptor `fd` was closed at the start and holds a placeholder.
unsigned g_closedAtStart = 0;

void NoteOutputError(bool failed) {
  if (g_outputError == 0 && (failed || std::ferror(stdout) != 0)) {
    g_outputError = errno != 0 ? errno : -1;
  }
}

}  // namespace

void HoldClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    g_closedAtStart |= 1U << fd;
    // The lower ones are taken by now, so the open lands on `fd`.
    const int held = ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

bool StandardDescriptorWasClosed(int fd) {
  return fd >= STDIN_FILENO && fd <= STDERR_FILENO && (g_closedAtStart & (1U << fd)) != 0;
}

void Print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  errno = 0;
  const int printed = std::vprintf(format, args);
  va_end(args);
  NoteOutputError(printed < 0);
}

void PrintText(const std::string& text) {
  errno = 0;
  const size_t put = std::fwrite(text.data(), 1, text.size(), stdout);
  NoteOutputError(put != text.size());
}

void PrintFailure(const char* subcommand, const std::string& text) {
  std::fprintf(stderr, "fileop %s: %s\n", subcommand, text.c_str());
}

int FinishStandardOutput(int status) {
  errno = 0;
  NoteOutputError(std::fflush(stdout) != 0);
  if (g_outputError == 0) {
    return status;
  }
  if (g_outputError > 0) {
    std::fprintf(stderr, "fileop: write error: %s\n", std::strerror(g_outputError));
  } else {
    std::fprintf(stderr, "fileop: write error\n");
  }
  return 1;
}
