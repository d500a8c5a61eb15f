// fileop: the camera file-operation service from a shell, one subcommand per operation, and the
// camera-burst demo. Exit status: 0 success (or "yes"), 1 the operation failed (or "no", or
// standard output could not be written), 2 bad usage. The service's own log lines go to standard
// error, as its default sink writes them; after them, each failure that fileop reports is one
// line there in the coreutils form: "fileop rm: cannot remove 'd': Directory not empty".
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "demo.h"
#include "failure_reason.h"
#include "file_operate/CameraDataPaths.h"
#include "file_operate/FileOperate.h"
#include "file_operate/Version.h"
#include "memfd_buffer.h"
#include "standard_streams.h"

namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// The input of write and append is copied into a memfd, whose pages are the machine's shared
// memory (not the tool's own): without a bound, an endless stream or a huge sparse file would
// take them all. By default at most the smaller of this and a quarter of the memory available
// when fileop starts.
constexpr size_t kMaxSizeCap = size_t{256} << 20;

// MemAvailable of /proc/meminfo; where the kernel shows none, the free memory of sysinfo(2).
size_t AvailableMemory() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  unsigned long long kib = 0;
  std::string unit;
  while (meminfo >> key >> kib >> unit) {
    if (key == "MemAvailable:") {
      return static_cast<size_t>(std::min<unsigned long long>(kib, SIZE_MAX >> 10) << 10);
    }
  }
  struct sysinfo info {};
  if (::sysinfo(&info) == 0) {
    return static_cast<size_t>(info.freeram) * info.mem_unit;
  }
  return kMaxSizeCap;
}

size_t DefaultMaxSize() { return std::min(kMaxSizeCap, AvailableMemory() / 4); }

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// "cannot write 'PATH'", "cannot append to 'PATH'".
std::string CannotWrite(const char* subcommand, const std::string& path) {
  return std::string(std::strcmp(subcommand, "append") == 0 ? "cannot append to "
                                                            : "cannot write ") +
         Quoted(path);
}

// One line for a failure that fileop reports: "fileop SUBCOMMAND: TEXT".
int Fail(const char* subcommand, const std::string& text) {
  std::fprintf(stderr, "fileop %s: %s\n", subcommand, text.c_str());
  return kFailed;
}

// The bytes of FILE ("-" or none: standard input) in a mapped memfd, at most `limit` of them. A
// regular file larger than that is refused before anything is read, a stream as soon as it
// gives more. False after a line on standard error.
bool LoadInput(const char* subcommand, const std::string& path, const std::string& file,
               size_t limit, MemfdBuffer* buffer) {
  const bool fromStdin = file.empty() || file == "-";
  const std::string source = fromStdin ? "standard input" : Quoted(file);
  const int fd = fromStdin ? STDIN_FILENO : ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Fail(subcommand, "cannot open " + source + ": " + std::strerror(errno));
    return false;
  }
  const std::string refused = CannotWrite(subcommand, path) + ": ";
  const std::string limitText = "the limit of " + std::to_string(limit) + " bytes (--max-size)";
  std::string problem;
  // A regular file holds what lies after its offset (standard input may have one).
  struct stat st {};
  const off_t offset = std::max<off_t>(::lseek(fd, 0, SEEK_CUR), 0);
  const uint64_t held = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > offset
                            ? static_cast<uint64_t>(st.st_size - offset)
                            : 0;
  if (held > limit) {
    problem =
        refused + source + " holds " + std::to_string(held) + " bytes, more than " + limitText;
  } else {
    std::string error;
    switch (buffer->ReadAll(fd, limit, &error)) {
      case MemfdBuffer::Fill::kDone:
        break;
      case MemfdBuffer::Fill::kOverLimit:
        problem = refused + source + " gives more than " + limitText;
        break;
      case MemfdBuffer::Fill::kFailed:
        problem = "cannot read " + source + ": " + error;
        break;
    }
  }
  if (!fromStdin) {
    ::close(fd);
  }
  if (!problem.empty()) {
    Fail(subcommand, problem);
    return false;
  }
  return true;
}

int Write(const std::string& path, const std::string& file, bool append, size_t limit) {
  const char* subcommand = append ? "append" : "write";
  MemfdBuffer buffer;
  if (!LoadInput(subcommand, path, file, limit, &buffer)) {
    return kFailed;
  }
  FileOperate& service = FileOperate::GetInstance();
  const ErrorLineRecorder errors;
  const int ret = append ? service.WriteFileAppend(path, buffer.fd(), buffer.addr(), buffer.size())
                         : service.WriteFile(path, buffer.fd(), buffer.addr(), buffer.size());
  if (ret == 0) {
    return kOk;
  }
  const std::string reason = buffer.size() == 0 ? "the input is empty (the service refuses size 0)"
                                                : WriteFailureReason(path, errors.Lines());
  return Fail(subcommand, CannotWrite(subcommand, path) + ": " + reason);
}

int Remove(const std::string& path) {
  const ErrorLineRecorder errors;
  if (FileOperate::GetInstance().RemoveFile(path) == 0) {
    return kOk;
  }
  return Fail("rm", "cannot remove " + Quoted(path) + ": " + RemoveFailureReason(errors.Lines()));
}

int MakeDirectories(const std::string& path) {
  const ErrorLineRecorder errors;
  if (FileOperate::GetInstance().CreateDirectories(path)) {
    return kOk;
  }
  std::string directory;
  const std::string reason = MkdirFailureReason(path, errors.Lines(), &directory);
  return Fail("mkdir", "cannot create directory " + Quoted(directory) + ": " + reason);
}

int YesNo(bool yes) {
  Print("%s\n", yes ? "yes" : "no");
  return yes ? kOk : kFailed;
}

int SizeOfPath(const std::string& path) {
  FileOperate& service = FileOperate::GetInstance();
  const size_t size = service.FileSize(path);
  // FileSize answers 0 also for what has no size; only then is that a failure.
  if (size == 0 && !service.FileExists(path)) {
    struct stat st {};
    const int error = ::stat(path.c_str(), &st) != 0 ? errno : ENOENT;
    return Fail("size", "cannot stat " + Quoted(path) + ": " + std::strerror(error));
  }
  if (size == 0 && service.DirectoryExists(path)) {
    return Fail("size", Quoted(path) + ": " + std::strerror(EISDIR));
  }
  Print("%zu\n", size);
  return kOk;
}

int SizeOfDescriptor(const std::string& file) {
  const bool fromStdin = file == "-";
  const int fd = fromStdin ? STDIN_FILENO : ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Fail("size", "cannot open " + Quoted(file) + ": " + std::strerror(errno));
  }
  const std::optional<int64_t> size = FileOperate::GetInstance().GetFileSize(fd);
  const int error = errno;
  if (!fromStdin) {
    ::close(fd);
  }
  if (!size) {
    return Fail("size", "cannot stat the descriptor of " +
                            (fromStdin ? std::string("standard input") : Quoted(file)) + ": " +
                            std::strerror(error));
  }
  Print("%lld\n", static_cast<long long>(*size));
  return kOk;
}

int Paths() {
  const struct {
    const char* name;
    const std::string& value;
  } constants[] = {
      {"PP_REQUEST_PATH", PP_REQUEST_PATH},   {"PP_EXTRA_PATH", PP_EXTRA_PATH},
      {"IPP_REQUEST_PATH", IPP_REQUEST_PATH}, {"IPP_EXTRA_PATH", IPP_EXTRA_PATH},
      {"IPP_OUTPUT_PATH", IPP_OUTPUT_PATH},   {"IPP_VID_DEBUG_PATH", IPP_VID_DEBUG_PATH},
  };
  for (const auto& c : constants) {
    Print("%-19s %s\n", c.name, c.value.c_str());
  }
  Print("\nIVE_PATH_MAP\n");
  for (const auto& [type, paths] : IVE_PATH_MAP) {
    Print("  %u  request %s\n     extra   %s\n", static_cast<unsigned>(type),
          paths.requestPath.c_str(), paths.extraPath.c_str());
  }
  return kOk;
}

// "8MiB", "8M", "512k", "4096": a byte count with an optional binary suffix.
std::string ParseSize(const std::string& text, size_t* out) {
  size_t pos = 0;
  unsigned long long value = 0;
  if (text.empty() || text[0] < '0' || text[0] > '9') {
    return "expected a byte count such as 4096, 512K or 8M: " + text;
  }
  errno = 0;
  value = std::strtoull(text.c_str(), nullptr, 10);
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    ++pos;
  }
  std::string suffix = text.substr(pos);
  for (char& c : suffix) {
    c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  unsigned shift = 0;
  if (suffix.empty() || suffix == "B") {
    shift = 0;
  } else if (suffix == "K" || suffix == "KIB") {
    shift = 10;
  } else if (suffix == "M" || suffix == "MIB") {
    shift = 20;
  } else if (suffix == "G" || suffix == "GIB") {
    shift = 30;
  } else {
    return "unknown size suffix (use K, M or G): " + text;
  }
  if (errno == ERANGE || value > (SIZE_MAX >> shift)) {
    return "size out of range: " + text;
  }
  *out = static_cast<size_t>(value) << shift;
  return {};
}

// Parses the command line and runs the subcommand; the exit status before standard output is
// checked.
int Run(int argc, char** argv) {
  CLI::App app{
      "fileop: the camera file-operation service (libfile_operate) from a shell.\n"
      "Exit status: 0 success or yes, 1 failure or no, 2 bad usage.",
      "fileop"};
  app.set_version_flag("--version", "fileop (libfile_operate) " FILE_OPERATE_VERSION_STRING);
  app.require_subcommand(1);
  app.fallthrough(false);

  std::string path;
  std::string file;
  std::string maxSizeText;
  size_t maxSize = 0;
  const std::string maxSizeHelp =
      "Refuse input of more than SIZE bytes (K, M, G suffixes) before\n"
      "PATH is touched; default: the smaller of " +
      std::to_string(kMaxSizeCap >> 20) +
      "M and a quarter of the\n"
      "memory available when fileop starts";

  CLI::App* write = app.add_subcommand(
      "write",
      "Write FILE (or standard input) to PATH through WriteFile, from a memfd buffer.\n"
      "Empty input fails (the service refuses size 0) and leaves PATH as it was");
  write->add_option("PATH", path, "File to create or truncate")->required();
  write->add_option("FILE", file, "Source of the bytes; '-' or none: standard input");
  write->add_option("--max-size", maxSizeText, maxSizeHelp)->type_name("SIZE");

  CLI::App* append = app.add_subcommand(
      "append",
      "Append FILE (or standard input) to PATH through WriteFileAppend.\n"
      "Empty input fails (the service refuses size 0) and leaves PATH as it was");
  append->add_option("PATH", path, "File to append to (created if missing)")->required();
  append->add_option("FILE", file, "Source of the bytes; '-' or none: standard input");
  append->add_option("--max-size", maxSizeText, maxSizeHelp)->type_name("SIZE");

  CLI::App* rm = app.add_subcommand("rm", "Remove PATH through RemoveFile (a missing PATH is 0)");
  rm->add_option("PATH", path, "File to remove")->required();

  CLI::App* exists =
      app.add_subcommand("exists", "Print yes (status 0) or no (status 1): FileExists");
  exists->add_option("PATH", path, "Path to test")->required();

  CLI::App* isdir =
      app.add_subcommand("isdir", "Print yes (status 0) or no (status 1): DirectoryExists");
  isdir->add_option("PATH", path, "Path to test")->required();

  std::string fdFile;
  CLI::App* size = app.add_subcommand(
      "size",
      "Print the size of PATH (FileSize; status 1, and nothing printed, if PATH is missing\n"
      "or a directory), or with --fd that of an open descriptor of FILE (GetFileSize)");
  CLI::Option* sizePath = size->add_option("PATH", path, "Path to measure");
  CLI::Option* sizeFd =
      size->add_option("--fd", fdFile, "Open FILE ('-': standard input) and ask GetFileSize");
  sizePath->excludes(sizeFd);

  CLI::App* mkdir = app.add_subcommand(
      "mkdir",
      "Make the directories before the last '/' of PATH (CreateDirectories, mode 0700):\n"
      "/a/b/c/ makes /a/b/c, /a/b/f makes /a/b; a relative chain needs its first directory");
  mkdir->add_option("PATH", path, "Directory chain, ending in '/' for the directory itself")
      ->required();

  app.add_subcommand("paths", "Print the published camera data directories and IVE_PATH_MAP");

  DemoOptions demoOptions;
  std::string frameSizeText = "8M";
  std::string requestType = "ipp";
  CLI::App* demo = app.add_subcommand(
      "demo",
      "Play a camera burst: write frames from memfd buffers, append metadata, check, remove,\n"
      "and print a table of what each step's calls did and which back-end served them");
  demo->footer(
      "The table has a row per step and a last row for the whole burst:\n"
      "  calls      calls of the service\n"
      "  files      files (or directories) made, written, checked or removed\n"
      "  bytes      bytes written, appended or checked\n"
      "  wall ms    wall-clock time inside the step's calls (burst: the whole run)\n"
      "  MB/s       bytes over that time\n"
      "  ring path  calls that the ring path served (WriteFileUring, RemoveFileUring)\n"
      "  stdio      calls that standard I/O served (for removals, remove(3)): after a\n"
      "             ring-path failure, or always for appends\n"
      "  submitted  io_uring submissions that the kernel counted on the process's rings\n"
      "             during the step's calls (SqTail in /proc/self/fdinfo)\n"
      "The back-ends are told apart by the service's own log lines. A call served by the\n"
      "ring path is not a submission: each step of the ring library runs either as one\n"
      "submission on the caller's ring or as the plain system call, as the build chose:\n"
      "the default build makes every step as the system call (submitted stays 0), a build\n"
      "with FILE_OPERATE_RING_STEPS=ON submits every open, write, close and removal.");
  demo->add_option("--root", demoOptions.root,
                   "Directory under which the camera directories are made (default: a fresh\n"
                   "one under $TMPDIR or /tmp); '/' means the device's. What the demo makes\n"
                   "there is removed at the end, nothing that was there before; a file that\n"
                   "the demo would write, found there already, stops it before it starts");
  demo->add_option("--frames", demoOptions.frames, "Frames in the burst")
      ->check(CLI::Range(1U, 100000U))
      ->capture_default_str();
  demo->add_option("--frame-size", frameSizeText, "Bytes per frame (K, M, G suffixes), at most 1G")
      ->capture_default_str();
  demo->add_option("--type", requestType, "IVE request type whose directories are used")
      ->check(CLI::IsMember({"pp", "ipp"}))
      ->capture_default_str();
  demo->add_flag("--keep", demoOptions.keep,
                 "Keep what the demo made: the fresh root, or the directories, metadata and\n"
                 "index under --root");
  demo->add_flag("--verbose", demoOptions.verbose,
                 "Show the service's INFO lines too (one per removal)");

  try {
    app.parse(argc, argv);
    if (*demo) {
      if (const std::string problem = ParseSize(frameSizeText, &demoOptions.frameSize);
          !problem.empty()) {
        throw CLI::ValidationError("--frame-size", problem);
      }
      if (demoOptions.frameSize == 0 || demoOptions.frameSize > (size_t{1} << 30)) {
        throw CLI::ValidationError("--frame-size", "must be from 1 byte to 1G: " + frameSizeText);
      }
    }
    if (*size && sizePath->count() + sizeFd->count() == 0) {
      throw CLI::RequiredError("PATH or --fd FILE");
    }
    if (!maxSizeText.empty()) {
      if (const std::string problem = ParseSize(maxSizeText, &maxSize); !problem.empty()) {
        throw CLI::ValidationError("--max-size", problem);
      }
      if (maxSize == 0) {
        throw CLI::ValidationError("--max-size", "must be 1 byte or more: " + maxSizeText);
      }
    }
  } catch (const CLI::Success& e) {  // --help, --version: through Print, which checks the writes
    std::ostringstream out;
    std::ostringstream err;
    const int status = app.exit(e, out, err);
    PrintText(out.str());
    std::fputs(err.str().c_str(), stderr);
    return status;
  } catch (const CLI::ParseError& e) {
    std::string where = "fileop";
    for (const CLI::App* sub : app.get_subcommands()) {
      where += " " + sub->get_name();
    }
    std::string what = e.what();
    if (app.get_subcommands().empty() && argc > 1) {  // Not a subcommand, nor --help.
      what = std::string(argv[1][0] == '-' ? "unknown option: " : "unknown subcommand: ") + argv[1];
    }
    for (char& c : what) {
      if (c == '\n') {
        c = ' ';
      }
    }
    std::fprintf(stderr, "%s: %s (see '%s --help')\n", where.c_str(), what.c_str(), where.c_str());
    return kUsage;
  }

  if (*write || *append) {
    return Write(path, file, append->parsed(), maxSizeText.empty() ? DefaultMaxSize() : maxSize);
  }
  if (*rm) {
    return Remove(path);
  }
  if (*exists) {
    return YesNo(FileOperate::GetInstance().FileExists(path));
  }
  if (*isdir) {
    return YesNo(FileOperate::GetInstance().DirectoryExists(path));
  }
  if (*size) {
    return sizeFd->count() > 0 ? SizeOfDescriptor(fdFile) : SizeOfPath(path);
  }
  if (*mkdir) {
    return MakeDirectories(path);
  }
  if (*demo) {
    demoOptions.requestType = requestType == "pp" ? IVE_REQ_PP : IVE_REQ_IPP;
    return RunDemo(demoOptions);
  }
  return Paths();
}

}  // namespace

int main(int argc, char** argv) {
  HoldClosedStandardDescriptors();
  return FinishStandardOutput(Run(argc, argv));
}
