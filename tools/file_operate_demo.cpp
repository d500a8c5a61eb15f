// Example: puts a camera-sized buffer into a file through the service, asks about it, appends
// to another file, and removes both, printing what each step did.
//
//   file_operate_demo [directory]    (default: a fresh directory under /tmp)
#include <ftw.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "file_operate/CameraDataPaths.h"
#include "file_operate/FileOperate.h"

namespace {

// A memfd holding `size` bytes of a test pattern, mapped at *addr. The ring path reads the
// descriptor, the stdio fallback the mapping.
int MakeBuffer(size_t size, unsigned char** addr) {
  const int fd = ::memfd_create("frame", MFD_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    ::close(fd);
    return -1;
  }
  void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    ::close(fd);
    return -1;
  }
  *addr = static_cast<unsigned char*>(map);
  for (size_t i = 0; i < size; ++i) {
    (*addr)[i] = static_cast<unsigned char>(i * 31 + (i >> 12));
  }
  return fd;
}

// Removes `dir` and everything below it.
void RemoveTree(const std::string& dir) {
  ::nftw(
      dir.c_str(),
      [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // Keep our lines in order with the log's.
  std::string dir;
  const bool ownDir = argc <= 1;
  if (!ownDir) {
    dir = argv[1];
  } else {
    char pattern[] = "/tmp/file_operate_demo_XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    dir = pattern;
  }
  FileOperate& service = FileOperate::GetInstance();

  // The camera directories are relative to the device's data partition; here under `dir`.
  const std::string frameDir = dir + PP_REQUEST_PATH;
  const std::string frame = frameDir + "frame_0001.raw";
  const std::string journal = dir + IPP_VID_DEBUG_PATH + "journal.txt";

  const bool made = service.CreateDirectories(frame) && service.CreateDirectories(journal);
  std::printf("CreateDirectories %s -> %s\n", frameDir.c_str(), made ? "true" : "false");

  constexpr size_t kFrameBytes = 8U << 20;
  unsigned char* addr = nullptr;
  const int bufferFd = MakeBuffer(kFrameBytes, &addr);
  if (bufferFd < 0) {
    std::perror("buffer");
    return 1;
  }
  const int written = service.WriteFile(frame, bufferFd, addr, kFrameBytes);
  std::printf("WriteFile %s (%zu bytes) -> %d\n", frame.c_str(), kFrameBytes, written);
  std::printf("FileExists -> %s, DirectoryExists -> %s, FileSize -> %zu\n",
              service.FileExists(frame) ? "true" : "false",
              service.DirectoryExists(frame) ? "true" : "false", service.FileSize(frame));
  const std::optional<int64_t> bufferSize = service.GetFileSize(bufferFd);
  std::printf("GetFileSize(buffer) -> %lld\n",
              bufferSize ? static_cast<long long>(*bufferSize) : -1LL);

  const char* lines[] = {"burst start\n", "burst end\n"};
  int appended = 0;
  for (const char* line : lines) {
    appended |= service.WriteFileAppend(
        journal, -1, reinterpret_cast<unsigned char*>(const_cast<char*>(line)), std::strlen(line));
  }
  std::printf("WriteFileAppend %s -> %d, FileSize -> %zu\n", journal.c_str(), appended,
              service.FileSize(journal));

  const int removedFrame = service.RemoveFile(frame);
  const int removedJournal = service.RemoveFile(journal);
  std::printf("RemoveFile -> %d, %d; FileExists -> %s\n", removedFrame, removedJournal,
              service.FileExists(frame) ? "true" : "false");

  ::munmap(addr, kFrameBytes);
  ::close(bufferFd);
  const bool ok = made && written == 0 && appended == 0 && removedFrame == 0 &&
                  removedJournal == 0 && !service.FileExists(frame);
  if (ownDir) {
    RemoveTree(dir);
  }
  std::printf("%s\n", ok ? "demo: all steps succeeded" : "demo: a step failed (see the log)");
  return ok ? 0 : 1;
}
