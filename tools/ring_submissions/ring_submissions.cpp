/*
 * Measures io_uring activity by parsing /proc text. ReadRingTails walks the process's descriptors,
 * keeps those whose link names a ring and takes the tail from each one's fdinfo;
 * RingSubmissionsSince takes a second such snapshot and sums the differences from the caller's
 * first. ReadSqCounters reads a single ring by the same helpers.
 */
#include "ring_submissions.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "sysio/scoped_fd.h"

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

bool IsRing(const std::string& fdPath) {
  char target[64];
  // readlink writes no terminator, so one byte is kept back for it.
  const ssize_t n = ::readlink(fdPath.c_str(), target, sizeof(target) - 1);
  if (n < 0) {
    return false;
  }
  target[n] = '\0';
  return std::strcmp(target, "anon_inode:[io_uring]") == 0;
}

// The whole of a small /proc file; empty when it cannot be read.
std::string ReadSmallFile(const std::string& path) {
  std::string text;
  const sysio::ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return text;
  }
  char chunk[1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // An error partway ends the loop like end of file, and the text read so far is returned.
    if (n <= 0) {
      break;
    }
    text.append(chunk, static_cast<size_t>(n));
  }
  return text;
}

// The value of a "Key:" line of a ring's fdinfo, such as "SqTail:".
std::optional<uint32_t> FieldOf(const std::string& fdinfo, const char* key) {
  // The leading newline ties the key to the start of a line, so "SqTail:" does not match inside
  // "CachedSqTail:". A key on the very first line would not be found.
  const std::string line = std::string("\n") + key;
  const size_t at = fdinfo.find(line);
  if (at == std::string::npos) {
    return std::nullopt;
  }
  // strtoul skips the blanks after the colon and stops at the line's end.
  return static_cast<uint32_t>(std::strtoul(fdinfo.c_str() + at + line.size(), nullptr, 10));
}

std::string FdinfoOf(int fd) { return ReadSmallFile("/proc/self/fdinfo/" + std::to_string(fd)); }

}  // namespace

SqCounters ReadSqCounters(int ringFd) {
  const std::string fdinfo = FdinfoOf(ringFd);
  SqCounters counters;
  if (const std::optional<uint32_t> head = FieldOf(fdinfo, "SqHead:")) {
    counters.head = static_cast<long>(*head);
  }
  if (const std::optional<uint32_t> tail = FieldOf(fdinfo, "SqTail:")) {
    counters.tail = static_cast<long>(*tail);
  }
  return counters;
}

std::optional<RingTails> ReadRingTails() {
  const std::unique_ptr<DIR, DirCloser> dir(::opendir("/proc/self/fd"));
  if (!dir) {
    return std::nullopt;
  }
  RingTails tails;
  while (const dirent* entry = ::readdir(dir.get())) {
    // Passes over "." and "..", which are not descriptors.
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
      continue;
    }
    const int fd = std::atoi(entry->d_name);
    // The directory stream's own descriptor appears in the listing too.
    if (fd == ::dirfd(dir.get()) || !IsRing(std::string("/proc/self/fd/") + entry->d_name)) {
      continue;
    }
    const std::optional<uint32_t> tail = FieldOf(FdinfoOf(fd), "SqTail:");
    // A ring whose fdinfo shows no tail is left out rather than counted as 0.
    if (tail) {
      tails[fd] = *tail;
    }
  }
  return tails;
}

std::optional<uint64_t> RingSubmissionsSince(const RingTails& before) {
  const std::optional<RingTails> now = ReadRingTails();
  if (!now) {
    return std::nullopt;
  }
  uint64_t submitted = 0;
  // Walks the rings open now, so one closed since `before` adds nothing.
  for (const auto& [fd, tail] : *now) {
    const auto earlier = before.find(fd);
    // Unsigned 32-bit subtraction stays right when the counter wraps: from 4294967290 to 5 gives
    // 11.
    submitted += static_cast<uint32_t>(tail - (earlier == before.end() ? 0 : earlier->second));
  }
  return submitted;
}
