/*
 * Gives tests their temporary directories, files, memfds and byte patterns, and counts descriptors
 * by listing /proc/self/fd. The only state is each ScratchDir's path: the constructor creates the
 * directory and the destructor walks it twice, once to restore access and once to delete. The
 * other functions stand alone.
 */
#include "scratch_dir.h"

#include <dirent.h>
#include <ftw.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

int RemoveEntry(const char* path, const struct stat* /*st*/, int /*flag*/, struct FTW* /*ftw*/) {
  ::remove(path);
  // Zero tells nftw to go on, so one entry that cannot be removed does not stop the rest.
  return 0;
}

}  // namespace

ScratchDir::ScratchDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/file_operate_XXXXXX";
  // mkdtemp replaces the X's in place, so `pattern` holds the real path afterwards.
  if (::mkdtemp(&pattern[0]) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // Restore search rights that a test may have taken away, then remove depth first.
  ::nftw(
      path_.c_str(),
      [](const char* p, const struct stat*, int flag, struct FTW*) {
        if (flag == FTW_D || flag == FTW_DNR) ::chmod(p, 0700);
        return 0;
      },
      16, FTW_PHYS);
  ::nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return "<missing>";
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void MakeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

int MakeMemfd(const std::string& content) {
  const int fd = ::memfd_create("buffer", MFD_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    // A write of 0 bytes counts as failure too, or the loop could spin forever.
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    // A write may take only part of the data; the next pass goes on from there.
    done += static_cast<size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

int CountOpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  int count = 0;
  while (dir != nullptr && ::readdir(dir) != nullptr) {
    ++count;
  }
  if (dir != nullptr) {
    ::closedir(dir);
  }
  return count - 3;  // ".", ".." and the directory stream's own descriptor.
}

int CountOpenPipeEnds() {
  DIR* dir = ::opendir("/proc/self/fd");
  int count = 0;
  for (dirent* entry; dir != nullptr && (entry = ::readdir(dir)) != nullptr;) {
    struct stat st {};
    // "." and ".." become -1 and fail the test below; the other names are descriptor numbers.
    const int fd = entry->d_name[0] == '.' ? -1 : std::atoi(entry->d_name);
    // The listing's own descriptor is a directory, not a pipe, so nothing has to be subtracted at
    // the end.
    if (fd > 2 && ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
      ++count;
    }
  }
  if (dir != nullptr) {
    ::closedir(dir);
  }
  return count;
}

std::string Pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    // The low byte of the product alone repeats every 256 bytes; the xor changes it from one
    // 512-byte block to the next. With seed 0, byte 0 is 0 and byte 512 is 1.
    s[i] = static_cast<char>(((i * 7919) ^ (i >> 9)) + seed * 131);
  }
  return s;
}

std::string Difference(const std::string& got, const std::string& want) {
  if (got == want) {
    return "";
  }
  size_t at = 0;
  // If one string is a prefix of the other, this stops at the shorter length, and the text after
  // the offset may be empty.
  while (at < got.size() && at < want.size() && got[at] == want[at]) {
    ++at;
  }
  return std::to_string(got.size()) + " bytes instead of " + std::to_string(want.size()) +
         ", from byte " + std::to_string(at) + ": " + got.substr(at, 60);
}

// The pointer is good only until `s` is resized or destroyed.
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(&s[0]); }
