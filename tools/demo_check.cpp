/*
 * Compares a file with content that is produced on demand, chunk by chunk. CheckFile first
 * compares the size by path and by descriptor, then CheckBytes reads to the end and asks an
 * Expected for the bytes that belong at the same offset. An Expected has to be given offsets that
 * are multiples of 8, because FillPattern works in whole 64-bit words, and CheckBytes keeps to
 * that even when a read stops inside a word.
 */
#include "demo_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "sysio/scoped_fd.h"

namespace {

// Compares the bytes of `fd` with `expected`, chunk by chunk, up to `size` bytes.
bool CheckBytes(int fd, const std::string& path, size_t size, const Expected& expected,
                uint64_t* bytesRead, std::string* error) {
  constexpr size_t kChunk = size_t{1} << 20;
  std::vector<unsigned char> got(kChunk);
  std::vector<unsigned char> want(kChunk);
  size_t offset = 0;
  for (;;) {
    const ssize_t n = ::read(fd, got.data(), kChunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      *error = path + ": read: " + std::strerror(errno);
      return false;
    }
    if (n == 0) {
      break;
    }
    const size_t len = static_cast<size_t>(n);
    // Tested before `expected` is called, so a producer is not asked for bytes past `size`.
    // ExpectString relies on this, as it copies without a bounds check of its own.
    if (offset + len > size) {
      *error = path + ": longer than " + std::to_string(size) + " bytes";
      return false;
    }
    expected(offset, want.data(), len);
    if (std::memcmp(got.data(), want.data(), len) != 0) {
      const size_t at = static_cast<size_t>(
          std::mismatch(got.begin(), got.begin() + n, want.begin()).first - got.begin());
      *error = path + ": wrong byte at offset " + std::to_string(offset + at);
      return false;
    }
    offset += len;
    *bytesRead += len;
    // If the first read stops at 13 bytes, `offset` is 13, `back` is 5 and the next read starts at
    // 8. The 5 bytes come off *bytesRead as well, so they count once. When `offset` has reached
    // `size`, the next read only has to confirm the end of the file.
    if (len % 8 != 0 && offset < size) {
      // The pattern is produced in whole words; reread from a word boundary.
      const size_t back = offset % 8;
      if (::lseek(fd, -static_cast<off_t>(back), SEEK_CUR) < 0) {
        *error = path + ": lseek: " + std::strerror(errno);
        return false;
      }
      offset -= back;
      *bytesRead -= back;
    }
  }
  if (offset != size) {
    *error = path + ": ends after " + std::to_string(offset) + " bytes";
    return false;
  }
  return true;
}

}  // namespace

uint64_t PatternWord(unsigned frame, uint64_t index) {
  // With frame + 1, word 0 of frame 0 is not 0, as it would be otherwise: the steps below turn 0
  // into 0. The arithmetic wraps modulo 2^64.
  uint64_t x = (uint64_t{frame} + 1) * 0x9E3779B97F4A7C15ULL + index * 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 29;
  x *= 0x94D049BB133111EBULL;
  return x ^ (x >> 32);
}

void FillPattern(unsigned frame, size_t offset, unsigned char* dst, size_t len) {
  for (size_t i = 0; i < len; i += 8) {
    const uint64_t word = PatternWord(frame, (offset + i) / 8);
    // The last word may be cut: with `len` 13 the second copy takes min(8, 5) = 5 bytes.
    std::memcpy(dst + i, &word, std::min<size_t>(8, len - i));
  }
}

Expected ExpectFrame(unsigned frame) {
  return [frame](size_t offset, unsigned char* dst, size_t len) {
    FillPattern(frame, offset, dst, len);
  };
}

Expected ExpectString(const std::string& content) {
  return [&content](size_t offset, unsigned char* dst, size_t len) {
    std::memcpy(dst, content.data() + offset, len);
  };
}

bool CheckFile(FileOperate& service, const std::string& path, size_t size, const Expected& expected,
               uint64_t* bytesRead, std::string* error) {
  const size_t byPath = service.FileSize(path);
  if (byPath != size) {
    *error =
        path + ": FileSize gives " + std::to_string(byPath) + ", expected " + std::to_string(size);
    return false;
  }
  const sysio::ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    *error = path + ": open: " + std::strerror(errno);
    return false;
  }
  const std::optional<int64_t> byFd = service.GetFileSize(fd.get());
  if (!byFd || static_cast<uint64_t>(*byFd) != size) {
    *error = path + ": GetFileSize gives " + (byFd ? std::to_string(*byFd) : "nothing") +
             ", expected " + std::to_string(size);
    return false;
  }
  return CheckBytes(fd.get(), path, size, expected, bytesRead, error);
}
