// A camera service's burst, as a complete program against libfile_operate:
//   - a pool of frame buffers, each a memfd mapped into the process: the descriptor is what the
//     ring path reads (as it reads a camera's dma-buf) and the mapping the same bytes for the
//     standard I/O fallback, the two views of one buffer that WriteFile takes;
//   - a burst of frames, each filled through its buffer's mapping and written with WriteFile;
//   - one metadata record per frame, appended with WriteFileAppend to one file;
//   - every size checked, by path (FileSize) and by descriptor (GetFileSize);
//   - the frames removed with RemoveFile, and the directories made for the burst after them.
// The library's log records go to a sink of the program's own, which counts them and shows the
// warnings and errors.
//
// Usage: camera_burst [DIR]. It works in a fresh directory under DIR (by default $TMPDIR, else
// /tmp) and removes it at the end. Exit status 0 when every step did what it should, 1 otherwise.
// Build: examples/CMakeLists.txt, against the installed package (find_package(FileOperate)).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "file_operate/FileOperate.h"
#include "file_operate/LogSink.h"

namespace {

constexpr size_t kFrameSize = 1U << 20;  // 1 MiB, a small camera frame.
constexpr int kPoolSize = 4;             // Buffers the camera cycles through.
constexpr int kFrames = 12;              // Frames in the burst.

// One buffer of the pool: a memfd of kFrameSize bytes and its shared mapping; the descriptor and
// the mapping are released with the buffer.
class FrameBuffer {
 public:
  FrameBuffer() = default;
  FrameBuffer(FrameBuffer&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), addr_(std::exchange(other.addr_, nullptr)) {}
  FrameBuffer& operator=(FrameBuffer&& other) noexcept {
    if (this != &other) {
      Release();
      fd_ = std::exchange(other.fd_, -1);
      addr_ = std::exchange(other.addr_, nullptr);
    }
    return *this;
  }
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;
  ~FrameBuffer() { Release(); }

  // False, with *error set to the step that failed and why, if the buffer cannot be made.
  bool Allocate(std::string* error) {
    fd_ = ::memfd_create("camera-frame", MFD_CLOEXEC);
    if (fd_ < 0) {
      return Failed("memfd_create", error);
    }
    if (::ftruncate(fd_, static_cast<off_t>(kFrameSize)) != 0) {
      return Failed("ftruncate", error);
    }
    void* addr = ::mmap(nullptr, kFrameSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (addr == MAP_FAILED) {
      return Failed("mmap", error);
    }
    addr_ = static_cast<unsigned char*>(addr);
    return true;
  }

  int fd() const { return fd_; }
  unsigned char* addr() const { return addr_; }

 private:
  static bool Failed(const char* step, std::string* error) {
    const int saved = errno;
    *error = std::string(step) + ": " + std::strerror(saved);
    return false;
  }
  void Release() {
    if (addr_ != nullptr) {
      ::munmap(addr_, kFrameSize);
      addr_ = nullptr;
    }
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

  int fd_ = -1;
  unsigned char* addr_ = nullptr;
};

// The library's records by level; warnings and errors are shown as they come.
std::atomic<int> g_info{0};
std::atomic<int> g_warn{0};
std::atomic<int> g_error{0};

void CountingSink(int /*type*/, int level, uint32_t /*domain*/, const char* tag, const char* line) {
  if (level >= FILE_OP_LOG_ERROR) {
    ++g_error;
  } else if (level == FILE_OP_LOG_WARN) {
    ++g_warn;
  } else {
    ++g_info;
    return;
  }
  std::fprintf(stderr, "camera_burst: %s: %s\n", tag, line);
}

// The size of the file at `path` by its descriptor, opened read-only for the question.
std::optional<int64_t> SizeByDescriptor(FileOperate& files, const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return std::nullopt;
  }
  std::optional<int64_t> size = files.GetFileSize(fd);
  ::close(fd);
  return size;
}

bool Fail(const std::string& what) {
  std::fprintf(stderr, "camera_burst: %s\n", what.c_str());
  return false;
}

std::string FramePath(const std::string& dir, int frame) {
  char name[32];
  std::snprintf(name, sizeof(name), "frame-%03d.raw", frame);
  return dir + name;
}

// The burst in `root`: frames and metadata into root/ipp/output/, checked, frames removed.
bool Burst(FileOperate& files, const std::string& root) {
  const std::string output = root + "/ipp/output/";
  if (!files.CreateDirectories(output)) {  // Makes root/ipp and root/ipp/output.
    return Fail("cannot make " + output);
  }

  std::vector<FrameBuffer> pool(kPoolSize);
  for (FrameBuffer& buffer : pool) {
    std::string error;
    if (!buffer.Allocate(&error)) {
      return Fail("cannot make a frame buffer: " + error);
    }
  }

  const std::string metadata = output + "burst.meta";
  size_t metadataBytes = 0;
  for (int frame = 0; frame < kFrames; ++frame) {
    // The camera fills the next buffer of the pool; here every byte tells the frame.
    FrameBuffer& buffer = pool[static_cast<size_t>(frame % kPoolSize)];
    std::memset(buffer.addr(), 'A' + frame % 26, kFrameSize);
    const std::string path = FramePath(output, frame);
    if (files.WriteFile(path, buffer.fd(), buffer.addr(), kFrameSize) != 0) {
      return Fail("WriteFile failed for " + path);
    }
    char record[96];
    const int length = std::snprintf(record, sizeof(record), "frame=%03d bytes=%zu buffer=%d\n",
                                     frame, kFrameSize, frame % kPoolSize);
    const size_t recordSize = static_cast<size_t>(length);
    if (files.WriteFileAppend(metadata, -1, reinterpret_cast<unsigned char*>(record), recordSize) !=
        0) {
      return Fail("WriteFileAppend failed for " + metadata);
    }
    metadataBytes += recordSize;
  }

  for (int frame = 0; frame < kFrames; ++frame) {
    const std::string path = FramePath(output, frame);
    const std::optional<int64_t> bySize = SizeByDescriptor(files, path);
    if (files.FileSize(path) != kFrameSize || !bySize ||
        *bySize != static_cast<int64_t>(kFrameSize)) {
      return Fail("wrong size of " + path);
    }
  }
  if (files.FileSize(metadata) != metadataBytes) {
    return Fail("wrong size of " + metadata);
  }

  for (int frame = 0; frame < kFrames; ++frame) {
    const std::string path = FramePath(output, frame);
    if (files.RemoveFile(path) != 0 || files.FileExists(path)) {
      return Fail("RemoveFile failed for " + path);
    }
  }
  std::printf("camera_burst: %d frames of %zu bytes written from a pool of %d memfd buffers\n",
              kFrames, kFrameSize, kPoolSize);
  std::printf("camera_burst: %d metadata records, %zu bytes, appended to %s\n", kFrames,
              metadataBytes, "ipp/output/burst.meta");
  std::printf("camera_burst: every size checked by path and by descriptor; frames removed\n");
  return true;
}

// What the burst left in `root` removed: the metadata file, any frame that a failed step left,
// and the directories.
bool CleanUp(FileOperate& files, const std::string& root) {
  bool ok = true;
  std::vector<std::string> left = {root + "/ipp/output/burst.meta"};
  for (int frame = 0; frame < kFrames; ++frame) {
    left.push_back(FramePath(root + "/ipp/output/", frame));
  }
  for (const std::string& path : left) {
    if (files.FileExists(path) && files.RemoveFile(path) != 0) {
      ok = Fail("cannot remove " + path);
    }
  }
  for (const std::string& dir : {root + "/ipp/output", root + "/ipp", root}) {
    if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) {
      const int saved = errno;
      ok = Fail("cannot remove " + dir + ": " + std::strerror(saved));
    }
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: camera_burst [DIR]\n");
    return 2;
  }
  const char* tmpdir = std::getenv("TMPDIR");
  std::string parent = argc == 2 ? argv[1] : (tmpdir != nullptr && *tmpdir != 0) ? tmpdir : "/tmp";
  std::string root = parent + "/camera-burst-XXXXXX";
  if (::mkdtemp(root.data()) == nullptr) {
    const int saved = errno;
    Fail("cannot make a directory under " + parent + ": " + std::strerror(saved));
    return 1;
  }

  FileOpSetLogSink(&CountingSink);
  FileOperate& files = FileOperate::GetInstance();
  const bool burst = Burst(files, root);
  const bool cleaned = CleanUp(files, root);
  FileOpSetLogSink(nullptr);

  std::printf("camera_burst: log: %d INFO, %d WARN, %d ERROR records\n", g_info.load(),
              g_warn.load(), g_error.load());
  return burst && cleaned ? 0 : 1;
}
