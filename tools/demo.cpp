#include "demo.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "file_operate/FileOperate.h"
#include "file_operate/LogSink.h"
#include "memfd_buffer.h"

namespace {

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ---------------------------------------------------------------------------------------------
// Which back-end served a call, read from the service's own log lines through the sink seam: a
// whole-file write that logged a failure under WriteFileUring (other than a failed close alone,
// which does not fall back) was finished by standard I/O, one without was served by the ring;
// likewise a removal that logged under RemoveFileUring went on to remove(3).

struct Tally {
  std::atomic<unsigned> writeFallbacks{0};
  std::atomic<unsigned> removeFallbacks{0};
  std::atomic<unsigned> info{0};
  std::atomic<unsigned> warn{0};
  std::atomic<unsigned> error{0};
  std::atomic<bool> progressOnScreen{false};
  bool forwardInfo = false;
  FileOpLogSink forward = nullptr;
};

Tally g_tally;

// Splits "file:line function() message" into the function and the message.
bool SplitLine(const char* line, std::string* function, const char** message) {
  const char* space = std::strchr(line, ' ');
  if (space == nullptr) {
    return false;
  }
  const char* parens = std::strstr(space + 1, "() ");
  if (parens == nullptr) {
    return false;
  }
  function->assign(space + 1, parens);
  *message = parens + 3;
  return true;
}

void ClearProgressLine() { std::fputs("\r\033[K", stderr); }

void TallySink(int type, int level, uint32_t domain, const char* tag, const char* line) {
  std::string function;
  const char* message = nullptr;
  if (SplitLine(line, &function, &message)) {
    if (function == "WriteFileUring" &&
        std::strncmp(message, "zelkor_close_sync failed", 24) != 0) {
      ++g_tally.writeFallbacks;
    } else if (function == "RemoveFileUring") {
      ++g_tally.removeFallbacks;
    }
  }
  if (level == FILE_OP_LOG_INFO) {
    ++g_tally.info;
    if (!g_tally.forwardInfo) {
      return;  // One "begin remove file" per frame: counted, shown with --verbose.
    }
  } else if (level == FILE_OP_LOG_WARN) {
    ++g_tally.warn;
  } else {
    ++g_tally.error;
  }
  if (g_tally.progressOnScreen.exchange(false)) {
    ClearProgressLine();  // The line starts on a clean row; the bar comes back with the next step.
  }
  g_tally.forward(type, level, domain, tag, line);
}

// Installs the tallying sink in front of the one installed before, for the demo's lifetime.
class TallySinkScope {
 public:
  explicit TallySinkScope(bool forwardInfo) {
    g_tally.forwardInfo = forwardInfo;
    g_tally.forward = FileOpSetLogSink(&TallySink);
    if (g_tally.forward == nullptr) {
      g_tally.forward = &FileOpDefaultLogSink;
    }
  }
  ~TallySinkScope() { FileOpSetLogSink(g_tally.forward); }
  TallySinkScope(const TallySinkScope&) = delete;
  TallySinkScope& operator=(const TallySinkScope&) = delete;
};

// A progress bar on standard error, drawn only when standard error is a terminal.
class Progress {
 public:
  Progress() : enabled_(::isatty(STDERR_FILENO) == 1) {}
  ~Progress() { Done(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void Show(const char* step, unsigned done, unsigned total) {
    if (!enabled_ || total == 0) {
      return;
    }
    constexpr unsigned kWidth = 32;
    const unsigned filled = static_cast<unsigned>(uint64_t{done} * kWidth / total);
    std::string bar(filled, '#');
    bar.append(kWidth - filled, '.');
    std::fprintf(stderr, "\r%-7s [%s] %u/%u", step, bar.c_str(), done, total);
    g_tally.progressOnScreen = true;
  }
  void Done() {
    if (g_tally.progressOnScreen.exchange(false)) {
      ClearProgressLine();
    }
  }

 private:
  bool enabled_;
};

// ---------------------------------------------------------------------------------------------
// Frame contents: a pattern of 64-bit words that differs for every frame and every offset, so a
// frame landing in another frame's file, or a shifted or partial copy, does not check out.

uint64_t PatternWord(unsigned frame, uint64_t index) {
  uint64_t x = (uint64_t{frame} + 1) * 0x9E3779B97F4A7C15ULL + index * 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 29;
  x *= 0x94D049BB133111EBULL;
  return x ^ (x >> 32);
}

// Bytes [offset, offset + len) of frame `frame`; `offset` is a multiple of 8.
void FillPattern(unsigned frame, size_t offset, unsigned char* dst, size_t len) {
  for (size_t i = 0; i < len; i += 8) {
    const uint64_t word = PatternWord(frame, (offset + i) / 8);
    std::memcpy(dst + i, &word, std::min<size_t>(8, len - i));
  }
}

// Produces the expected bytes [offset, offset + len) of a file; `offset` is a multiple of 8.
using Expected = std::function<void(size_t offset, unsigned char* dst, size_t len)>;

class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Checks `path` through FileSize, then through GetFileSize on an open descriptor, then byte for
// byte. Adds the bytes read to *bytesRead. False with *error set when anything differs.
bool CheckFile(FileOperate& service, const std::string& path, size_t size, const Expected& expected,
               uint64_t* bytesRead, std::string* error) {
  const size_t byPath = service.FileSize(path);
  if (byPath != size) {
    *error =
        path + ": FileSize gives " + std::to_string(byPath) + ", expected " + std::to_string(size);
    return false;
  }
  const ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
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
  constexpr size_t kChunk = size_t{1} << 20;
  std::vector<unsigned char> got(kChunk);
  std::vector<unsigned char> want(kChunk);
  size_t offset = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), got.data(), kChunk);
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
    if (len % 8 != 0 && offset < size) {
      // The pattern is produced in whole words; reread from a word boundary.
      const size_t back = offset % 8;
      if (::lseek(fd.get(), -static_cast<off_t>(back), SEEK_CUR) < 0) {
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

Expected ExpectString(const std::string& content) {
  return [&content](size_t offset, unsigned char* dst, size_t len) {
    std::memcpy(dst, content.data() + offset, len);
  };
}

// ---------------------------------------------------------------------------------------------

struct Row {
  explicit Row(const char* name) : step(name) {}
  const char* step;
  unsigned calls = 0;
  unsigned files = 0;
  uint64_t bytes = 0;
  double ms = 0;
  std::optional<unsigned> ring;
  std::optional<unsigned> stdio;
};

std::string Cell(const std::optional<unsigned>& v) { return v ? std::to_string(*v) : "-"; }

void PrintTable(const std::vector<Row>& rows, const Row& total) {
  std::printf("%-8s %6s %6s %14s %10s %10s %6s %6s\n", "step", "calls", "files", "bytes", "wall ms",
              "MB/s", "ring", "stdio");
  auto print = [](const Row& r) {
    char rate[32] = "-";
    if (r.bytes > 0 && r.ms > 0) {
      std::snprintf(rate, sizeof(rate), "%.1f", static_cast<double>(r.bytes) / 1e3 / r.ms);
    }
    std::printf("%-8s %6u %6u %14s %10.1f %10s %6s %6s\n", r.step, r.calls, r.files,
                r.bytes > 0 ? std::to_string(r.bytes).c_str() : "-", r.ms, rate,
                Cell(r.ring).c_str(), Cell(r.stdio).c_str());
  };
  for (const Row& r : rows) {
    print(r);
  }
  print(total);
}

const char* TypeName(IVEReqType type) {
  switch (type) {
    case IVE_REQ_PP:
      return "IVE_REQ_PP";
    case IVE_REQ_IPP:
      return "IVE_REQ_IPP";
  }
  return "?";
}

std::string FreshDirectory(std::string* error) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp");
  while (pattern.size() > 1 && pattern.back() == '/') {
    pattern.pop_back();
  }
  pattern += "/fileop-demo-XXXXXX";
  if (::mkdtemp(&pattern[0]) == nullptr) {
    *error = "mkdtemp " + pattern + ": " + std::strerror(errno);
    return {};
  }
  return pattern;
}

void RemoveTree(const std::string& dir) {
  ::nftw(
      dir.c_str(),
      [](const char* path, const struct stat* /*st*/, int /*flag*/, struct FTW* /*ftw*/) {
        ::remove(path);
        return 0;
      },
      16, FTW_DEPTH | FTW_PHYS);
}

std::string FrameName(unsigned frame) {
  char name[32];
  std::snprintf(name, sizeof(name), "burst_%04u.raw", frame);
  return name;
}

// The burst itself; the caller owns the root and the sink. Fills *rows as the steps finish.
bool PlayBurst(const DemoOptions& options, const std::string& root, std::vector<Row>* rows,
               std::string* error) {
  FileOperate& service = FileOperate::GetInstance();
  Progress progress;
  const auto entry = IVE_PATH_MAP.find(options.requestType);
  if (entry == IVE_PATH_MAP.end()) {
    *error = "no directories for request type " + std::to_string(options.requestType);
    return false;
  }
  const std::string requestDir = root + entry->second.requestPath;
  const std::string extraDir = root + entry->second.extraPath;
  const std::string outputDir = root + IPP_OUTPUT_PATH;

  Row mkdirRow("mkdir");
  Clock::time_point start = Clock::now();
  for (const std::string* dir : {&requestDir, &extraDir, &outputDir}) {
    ++mkdirRow.calls;
    if (!service.CreateDirectories(*dir)) {
      *error = "CreateDirectories " + *dir + " failed (see the log)";
      return false;
    }
  }
  mkdirRow.ms = MillisecondsSince(start);
  mkdirRow.files = mkdirRow.calls;
  rows->push_back(mkdirRow);

  const std::string metaPath = extraDir + "burst.meta";
  const std::string indexPath = outputDir + "burst.index";
  ::unlink(metaPath.c_str());  // A root given again starts its metadata afresh.

  // A small pool of camera buffers, reused round-robin as a camera's buffer queue is.
  const unsigned poolSize = std::min(options.frames, 4U);
  std::vector<MemfdBuffer> pool(poolSize);
  for (MemfdBuffer& buffer : pool) {
    if (!buffer.Allocate(options.frameSize, error)) {
      return false;
    }
  }

  Row writeRow("write");
  Row appendRow("append");
  writeRow.ring = 0;
  writeRow.stdio = 0;
  appendRow.stdio = 0;
  std::string meta;
  std::string index;
  const Clock::time_point burstStart = Clock::now();
  for (unsigned frame = 0; frame < options.frames; ++frame) {
    MemfdBuffer& buffer = pool[frame % poolSize];
    FillPattern(frame, 0, buffer.addr(), buffer.size());
    const std::string path = requestDir + FrameName(frame);

    const unsigned fallbacksBefore = g_tally.writeFallbacks;
    start = Clock::now();
    const int written = service.WriteFile(path, buffer.fd(), buffer.addr(), buffer.size());
    writeRow.ms += MillisecondsSince(start);
    ++writeRow.calls;
    if (written != 0) {
      *error = "WriteFile " + path + " returned " + std::to_string(written) + " (see the log)";
      return false;
    }
    ++writeRow.files;
    writeRow.bytes += buffer.size();
    ++*(g_tally.writeFallbacks != fallbacksBefore ? writeRow.stdio : writeRow.ring);

    char record[160];
    const int len = std::snprintf(
        record, sizeof(record), "frame=%04u file=%s bytes=%zu word0=0x%016" PRIx64 " t_us=%lld\n",
        frame, FrameName(frame).c_str(), buffer.size(), PatternWord(frame, 0),
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - burstStart)
                .count()));
    meta.append(record, static_cast<size_t>(len));
    start = Clock::now();
    // An append goes through standard I/O only; no buffer descriptor is needed.
    const int appended = service.WriteFileAppend(
        metaPath, -1, reinterpret_cast<unsigned char*>(record), static_cast<size_t>(len));
    appendRow.ms += MillisecondsSince(start);
    ++appendRow.calls;
    if (appended != 0) {
      *error = "WriteFileAppend " + metaPath + " returned " + std::to_string(appended) +
               " (see the log)";
      return false;
    }
    appendRow.bytes += static_cast<size_t>(len);
    ++*appendRow.stdio;
    index += FrameName(frame) + " " + std::to_string(buffer.size()) + "\n";
    progress.Show("write", frame + 1, options.frames);
  }
  appendRow.files = options.frames > 0 ? 1 : 0;

  // The burst's output: an index of its frames, written as a whole file like a frame.
  MemfdBuffer indexBuffer;
  if (!indexBuffer.Allocate(index.size(), error)) {
    return false;
  }
  std::memcpy(indexBuffer.addr(), index.data(), index.size());
  const unsigned fallbacksBefore = g_tally.writeFallbacks;
  start = Clock::now();
  const int indexWritten =
      service.WriteFile(indexPath, indexBuffer.fd(), indexBuffer.addr(), indexBuffer.size());
  writeRow.ms += MillisecondsSince(start);
  ++writeRow.calls;
  if (indexWritten != 0) {
    *error = "WriteFile " + indexPath + " returned " + std::to_string(indexWritten);
    return false;
  }
  ++writeRow.files;
  writeRow.bytes += index.size();
  ++*(g_tally.writeFallbacks != fallbacksBefore ? writeRow.stdio : writeRow.ring);
  rows->push_back(writeRow);
  rows->push_back(appendRow);
  progress.Done();

  Row checkRow("check");
  start = Clock::now();
  for (unsigned frame = 0; frame < options.frames; ++frame) {
    const Expected expected = [frame](size_t offset, unsigned char* dst, size_t len) {
      FillPattern(frame, offset, dst, len);
    };
    checkRow.calls += 2;  // FileSize and GetFileSize
    if (!CheckFile(service, requestDir + FrameName(frame), options.frameSize, expected,
                   &checkRow.bytes, error)) {
      return false;
    }
    ++checkRow.files;
    progress.Show("check", frame + 1, options.frames);
  }
  for (const auto& file : {std::make_pair(&metaPath, &meta), std::make_pair(&indexPath, &index)}) {
    checkRow.calls += 2;
    if (!CheckFile(service, *file.first, file.second->size(), ExpectString(*file.second),
                   &checkRow.bytes, error)) {
      return false;
    }
    ++checkRow.files;
  }
  checkRow.ms = MillisecondsSince(start);
  rows->push_back(checkRow);
  progress.Done();

  Row removeRow("remove");
  removeRow.ring = 0;
  removeRow.stdio = 0;
  start = Clock::now();
  for (unsigned frame = 0; frame < options.frames; ++frame) {
    const std::string path = requestDir + FrameName(frame);
    const unsigned fallbacks = g_tally.removeFallbacks;
    ++removeRow.calls;
    if (service.RemoveFile(path) != 0 || service.FileExists(path)) {
      *error = "RemoveFile " + path + " failed (see the log)";
      return false;
    }
    ++removeRow.files;
    ++*(g_tally.removeFallbacks != fallbacks ? removeRow.stdio : removeRow.ring);
    progress.Show("remove", frame + 1, options.frames);
  }
  removeRow.ms = MillisecondsSince(start);
  rows->push_back(removeRow);
  return true;
}

}  // namespace

int RunDemo(const DemoOptions& options) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // Keep our lines in order with the log's.
  std::string error;
  const bool freshRoot = options.root.empty();
  std::string root = freshRoot ? FreshDirectory(&error) : options.root;
  if (freshRoot && root.empty()) {
    std::fprintf(stderr, "fileop demo: %s\n", error.c_str());
    return 1;
  }
  while (!root.empty() && root.back() == '/') {
    root.pop_back();  // The published directories are absolute: "/" + "/data/..." would double.
  }

  std::printf("fileop demo: a burst of %u frames of %zu bytes, request type %s\n", options.frames,
              options.frameSize, TypeName(options.requestType));
  std::printf("root: %s%s\n", root.empty() ? "/" : root.c_str(),
              !freshRoot     ? ""
              : options.keep ? " (fresh, kept)"
                             : " (fresh, removed at the end; --keep keeps it)");

  std::vector<Row> rows;
  bool ok = false;
  double wallMs = 0;
  {
    const TallySinkScope sink(options.verbose);
    const Clock::time_point start = Clock::now();
    ok = PlayBurst(options, root, &rows, &error);
    wallMs = MillisecondsSince(start);
  }
  if (freshRoot && !options.keep) {
    RemoveTree(root);
  }
  if (!ok) {
    std::fprintf(stderr, "fileop demo: %s\n", error.c_str());
    return 1;
  }

  Row total("burst");
  for (const Row& r : rows) {
    total.calls += r.calls;
  }
  total.files = options.frames + 2;
  total.ms = wallMs;
  const Row& writes = rows[1];
  const Row& appends = rows[2];
  total.bytes = writes.bytes + appends.bytes;
  std::printf("\n");
  PrintTable(rows, total);
  std::printf("\nwritten: %u files, %" PRIu64 " bytes in %.1f ms of WriteFile (%.1f MB/s)\n",
              writes.files, writes.bytes, writes.ms,
              writes.ms > 0 ? static_cast<double>(writes.bytes) / 1e3 / writes.ms : 0.0);
  std::printf("back-ends: WriteFile ring %u, standard I/O %u; WriteFileAppend standard I/O %u\n",
              *writes.ring, *writes.stdio, *appends.stdio);
  if (*writes.ring == 0) {
    std::printf("The rings are down here (see the log above): standard I/O served every write.\n");
  }
  std::printf("log: %u INFO%s, %u WARN, %u ERROR lines\n", g_tally.info.load(),
              options.verbose ? "" : " (not shown; --verbose shows them)", g_tally.warn.load(),
              g_tally.error.load());
  std::printf("demo: every file written, checked and the frames removed\n");
  return 0;
}
