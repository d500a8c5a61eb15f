// fileop: the camera file-operation service from a shell, one subcommand per operation, and the
// camera-burst demo. Exit status: 0 success (or "yes"), 1 the operation failed (or "no"), 2 bad
// usage. The service's own log lines go to standard error, as its default sink writes them.
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "demo.h"
#include "file_operate/CameraDataPaths.h"
#include "file_operate/FileOperate.h"
#include "memfd_buffer.h"

namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// The bytes of FILE ("-" or none: standard input) in a mapped memfd.
bool LoadInput(const std::string& file, MemfdBuffer* buffer) {
  const bool fromStdin = file.empty() || file == "-";
  const int fd = fromStdin ? STDIN_FILENO : ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "fileop: %s: %s\n", file.c_str(), std::strerror(errno));
    return false;
  }
  std::string error;
  const bool ok = buffer->ReadAll(fd, &error);
  if (!fromStdin) {
    ::close(fd);
  }
  if (!ok) {
    std::fprintf(stderr, "fileop: %s: %s\n", fromStdin ? "standard input" : file.c_str(),
                 error.c_str());
  }
  return ok;
}

int Write(const std::string& path, const std::string& file, bool append) {
  MemfdBuffer buffer;
  if (!LoadInput(file, &buffer)) {
    return kFailed;
  }
  FileOperate& service = FileOperate::GetInstance();
  const int ret = append ? service.WriteFileAppend(path, buffer.fd(), buffer.addr(), buffer.size())
                         : service.WriteFile(path, buffer.fd(), buffer.addr(), buffer.size());
  return ret == 0 ? kOk : kFailed;
}

int YesNo(bool yes) {
  std::printf("%s\n", yes ? "yes" : "no");
  return yes ? kOk : kFailed;
}

int SizeOfPath(const std::string& path) {
  FileOperate& service = FileOperate::GetInstance();
  const size_t size = service.FileSize(path);
  std::printf("%zu\n", size);
  // FileSize answers 0 also for what has no size; only then is that a failure.
  if (size == 0 && (!service.FileExists(path) || service.DirectoryExists(path))) {
    return kFailed;
  }
  return kOk;
}

int SizeOfDescriptor(const std::string& file) {
  const bool fromStdin = file == "-";
  const int fd = fromStdin ? STDIN_FILENO : ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "fileop: %s: %s\n", file.c_str(), std::strerror(errno));
    return kFailed;
  }
  const std::optional<int64_t> size = FileOperate::GetInstance().GetFileSize(fd);
  if (!fromStdin) {
    ::close(fd);
  }
  if (!size) {
    return kFailed;
  }
  std::printf("%lld\n", static_cast<long long>(*size));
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
    std::printf("%-19s %s\n", c.name, c.value.c_str());
  }
  std::printf("\nIVE_PATH_MAP\n");
  for (const auto& [type, paths] : IVE_PATH_MAP) {
    std::printf("  %u  request %s\n     extra   %s\n", static_cast<unsigned>(type),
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

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "fileop: the camera file-operation service (libfile_operate) from a shell.\n"
      "Exit status: 0 success or yes, 1 failure or no, 2 bad usage.",
      "fileop"};
  app.set_version_flag("--version", "fileop (libfile_operate) " FILEOP_VERSION);
  app.require_subcommand(1);
  app.fallthrough(false);

  std::string path;
  std::string file;

  CLI::App* write = app.add_subcommand(
      "write", "Write FILE (or standard input) to PATH through WriteFile, from a memfd buffer");
  write->add_option("PATH", path, "File to create or truncate")->required();
  write->add_option("FILE", file, "Source of the bytes; '-' or none: standard input");

  CLI::App* append = app.add_subcommand(
      "append", "Append FILE (or standard input) to PATH through WriteFileAppend");
  append->add_option("PATH", path, "File to append to (created if missing)")->required();
  append->add_option("FILE", file, "Source of the bytes; '-' or none: standard input");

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
      "Print the size of PATH (FileSize; status 1 if PATH is missing or a directory),\n"
      "or with --fd that of an open descriptor of FILE (GetFileSize)");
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
                   "one under $TMPDIR or /tmp, removed at the end); '/' means the device's");
  demo->add_option("--frames", demoOptions.frames, "Frames in the burst")
      ->check(CLI::Range(1U, 100000U))
      ->capture_default_str();
  demo->add_option("--frame-size", frameSizeText, "Bytes per frame (K, M, G suffixes), at most 1G")
      ->capture_default_str();
  demo->add_option("--type", requestType, "IVE request type whose directories are used")
      ->check(CLI::IsMember({"pp", "ipp"}))
      ->capture_default_str();
  demo->add_flag("--keep", demoOptions.keep, "Keep the fresh root and what is left in it");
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
  } catch (const CLI::Success& e) {  // --help, --version
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::string where = "fileop";
    for (const CLI::App* sub : app.get_subcommands()) {
      where += " " + sub->get_name();
    }
    std::string what = e.what();
    if (app.get_subcommands().empty() && argc > 1 && argv[1][0] != '-') {
      what = std::string("unknown subcommand: ") + argv[1];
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
    return Write(path, file, append->parsed());
  }
  if (*rm) {
    return FileOperate::GetInstance().RemoveFile(path) == 0 ? kOk : kFailed;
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
    return FileOperate::GetInstance().CreateDirectories(path) ? kOk : kFailed;
  }
  if (*demo) {
    demoOptions.requestType = requestType == "pp" ? IVE_REQ_PP : IVE_REQ_IPP;
    return RunDemo(demoOptions);
  }
  return Paths();
}
