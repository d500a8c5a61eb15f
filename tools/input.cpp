/*
 * Turns a file or standard input into a filled MemfdBuffer, or into the text of a failure.
 * LoadInput settles the descriptor first, then measures what a regular file still holds, and only
 * then has MemfdBuffer::ReadAll copy; ReadAll applies the same limit again, because a pipe has no
 * size to measure and a file can grow meanwhile.
 */
#include "input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>

#include "failure_reason.h"
#include "standard_streams.h"
#include "sysio/scoped_fd.h"

namespace {

// MemAvailable of /proc/meminfo; where the kernel shows none, the free memory of sysinfo(2).
size_t AvailableMemory() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  unsigned long long kib = 0;
  std::string unit;
  // Each pass takes a name, a number and a unit, so the loop relies on the lines before
  // MemAvailable having all three.
  while (meminfo >> key >> kib >> unit) {
    if (key == "MemAvailable:") {
      // Clamping before the shift keeps the product within size_t.
      return static_cast<size_t>(std::min<unsigned long long>(kib, SIZE_MAX >> 10) << 10);
    }
  }
  struct sysinfo info {};
  if (::sysinfo(&info) == 0) {
    return static_cast<size_t>(info.freeram) * info.mem_unit;
  }
  // With neither source, DefaultInputLimit comes to a quarter of the cap, 64 MiB.
  return kInputLimitCap;
}

// What a regular file holds after its offset (standard input may have one); 0 for anything
// else, whose size is known only once it is read.
uint64_t HeldAhead(int fd) {
  struct stat st {};
  // A pipe cannot seek and gives -1, taken as offset 0.
  const off_t offset = std::max<off_t>(::lseek(fd, 0, SEEK_CUR), 0);
  // A 100-byte file at offset 40 yields 60; an offset past the end yields 0 instead of wrapping to
  // a huge unsigned value.
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > offset
             ? static_cast<uint64_t>(st.st_size - offset)
             : 0;
}

}  // namespace

size_t DefaultInputLimit() { return std::min(kInputLimitCap, AvailableMemory() / 4); }

std::string LoadInput(const char* subcommand, const std::string& path, const std::string& file,
                      size_t limit, MemfdBuffer* buffer) {
  const bool fromStdin = file.empty() || file == "-";
  const std::string source = fromStdin ? "standard input" : Quoted(file);
  if (fromStdin && StandardDescriptorWasClosed(STDIN_FILENO)) {
    return "cannot read standard input: " + std::string(std::strerror(EBADF));
  }
  // Holds -1 for standard input, so that this scope does not own descriptor 0.
  const sysio::ScopedFd opened(fromStdin ? -1 : ::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  const int fd = fromStdin ? STDIN_FILENO : opened.get();
  if (fd < 0) {
    return "cannot open " + source + ": " + std::strerror(errno);
  }
  const std::string refused = CannotWrite(subcommand, path) + ": ";
  const std::string limitText = "the limit of " + std::to_string(limit) + " bytes (--max-size)";
  if (const uint64_t held = HeldAhead(fd); held > limit) {
    return refused + source + " holds " + std::to_string(held) + " bytes, more than " + limitText;
  }
  std::string error;
  switch (buffer->ReadAll(fd, limit, &error)) {
    case MemfdBuffer::Fill::kDone:
      return {};
    case MemfdBuffer::Fill::kOverLimit:
      return refused + source + " gives more than " + limitText;
    case MemfdBuffer::Fill::kReadFailed:
      return "cannot read " + source + ": " + error;
    case MemfdBuffer::Fill::kBufferFailed:
      break;
  }
  return refused + "cannot hold the input in a memfd: " + error;
}
