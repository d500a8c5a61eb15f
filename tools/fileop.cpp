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
#include <csignal>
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
  if (fromStdin && StandardDescriptorWasClosed(STDIN_FILENO)) {
    Fail(subcommand, "cannot read standard input: " + std::string(std::strerror(EBADF)));
    return false;
  }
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
      case MemfdBuffer::Fill::kReadFailed:
        problem = "cannot read " + source + ": " + error;
        break;
      case MemfdBuffer::Fill::kBufferFailed:
        problem = refused + "cannot hold the input in a memfd: " + error;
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
  const FailureLineRecorder errors;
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
  const FailureLineRecorder lines;
  if (FileOperate::GetInstance().RemoveFile(path) != 0) {
    return Fail("rm", "cannot remove " + Quoted(path) + ": " + RemoveFailureReason(lines.Lines()));
  }
  // Success also for a path that the service counts as not existing: it may still be there.
  if (const std::string left = LeftInPlaceReason(path, lines.Lines()); !left.empty()) {
    return Fail("rm", "cannot remove " + Quoted(path) + ": " + left);
  }
  return kOk;
}

int MakeDirectories(const std::string& path) {
  const FailureLineRecorder errors;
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
  if (fromStdin && StandardDescriptorWasClosed(STDIN_FILENO)) {
    return Fail("size", "cannot stat the descriptor of standard input: " +
                            std::string(std::strerror(EBADF)));
  }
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
  if (text.empty()) {
    return "empty: expected a byte count such as 4096, 512K or 8M";
  }
  if (text[0] < '0' || text[0] > '9') {
    return "expected a byte count such as 4096, 512K or 8M: " + text;
  }
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  size_t pos = 0;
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

// A whole number from `low` to `high`, in decimal digits alone.
std::string ParseCount(const std::string& text, unsigned low, unsigned high, unsigned* out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return "not a number: '" + text + "'";
  }
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (errno == ERANGE || value < low || value > high) {
    return "must be from " + std::to_string(low) + " to " + std::to_string(high) + ": " + text;
  }
  *out = static_cast<unsigned>(value);
  return {};
}

// What the command line gave.
struct Arguments {
  std::string path;
  std::string file;
  std::string fdFile;
  CLI::Option* maxSize[2] = {nullptr, nullptr};  // write's and append's --max-size.
  std::string maxSizeText;
  CLI::Option* sizePath = nullptr;
  CLI::Option* sizeFd = nullptr;
  CLI::Option* root = nullptr;
  std::string framesText = "24";
  std::string frameSizeText = "8M";
  std::string requestType = "ipp";
  DemoOptions demo;
  size_t inputLimit = 0;  // The bound of write's and append's input.
};

// The width of the help's first column; every line of the help fits in 73 columns, so that the
// manual page, which sets it 7 columns in, fits in 80.
constexpr size_t kHelpColumn = 21;

void DefineWrites(CLI::App& app, Arguments* args) {
  const std::string maxSizeHelp =
      "Refuse input of more than SIZE bytes (K, M, G\n"
      "suffixes) before PATH is touched;\n"
      "default: the smaller of " +
      std::to_string(kMaxSizeCap >> 20) +
      "M and a quarter of the\n"
      "memory available when fileop starts";
  CLI::App* write = app.add_subcommand("write",
                                       "Write FILE (or standard input) to PATH through\n"
                                       "WriteFile, from a memfd buffer.\n"
                                       "Empty input fails (the service refuses size 0)\n"
                                       "and leaves PATH as it was");
  write->add_option("PATH", args->path, "File to create or truncate")->required()->type_name("");
  write->add_option("FILE", args->file, "Source of the bytes; '-' or none: standard input")
      ->type_name("");
  args->maxSize[0] = write->add_option("--max-size", args->maxSizeText, maxSizeHelp);
  args->maxSize[0]->type_name("SIZE");

  CLI::App* append = app.add_subcommand("append",
                                        "Append FILE (or standard input) to PATH through\n"
                                        "WriteFileAppend.\n"
                                        "Empty input fails (the service refuses size 0)\n"
                                        "and leaves PATH as it was");
  append->add_option("PATH", args->path, "File to append to (created if missing)")
      ->required()
      ->type_name("");
  append->add_option("FILE", args->file, "Source of the bytes; '-' or none: standard input")
      ->type_name("");
  args->maxSize[1] = append->add_option("--max-size", args->maxSizeText, maxSizeHelp);
  args->maxSize[1]->type_name("SIZE");
}

void DefineQueries(CLI::App& app, Arguments* args) {
  CLI::App* rm = app.add_subcommand("rm",
                                    "Remove PATH through RemoveFile: status 0 once it is\n"
                                    "gone (or was never there), 1 while it stays: the\n"
                                    "service counts a path that stat cannot reach (a\n"
                                    "dangling symbolic link) as not existing");
  rm->add_option("PATH", args->path, "File to remove")->required()->type_name("");

  CLI::App* exists =
      app.add_subcommand("exists", "Print yes (status 0) or no (status 1): FileExists");
  exists->add_option("PATH", args->path, "Path to test")->required()->type_name("");

  CLI::App* isdir = app.add_subcommand("isdir",
                                       "Print yes (status 0) or no (status 1):\n"
                                       "DirectoryExists");
  isdir->add_option("PATH", args->path, "Path to test")->required()->type_name("");

  CLI::App* size = app.add_subcommand("size",
                                      "Print the size of PATH (FileSize; status 1, and\n"
                                      "nothing printed, if PATH is missing or a\n"
                                      "directory), or with --fd that of an open\n"
                                      "descriptor of FILE (GetFileSize)");
  args->sizePath = size->add_option("PATH", args->path, "Path to measure")->type_name("");
  args->sizeFd =
      size->add_option("--fd", args->fdFile, "Open FILE ('-': standard input) and ask GetFileSize");
  args->sizeFd->type_name("FILE");

  CLI::App* mkdir = app.add_subcommand("mkdir",
                                       "Make the directories before the last '/' of PATH\n"
                                       "(CreateDirectories, mode 0700): /a/b/c/ makes\n"
                                       "/a/b/c, /a/b/f makes /a/b; a relative chain needs\n"
                                       "its first directory");
  mkdir
      ->add_option("PATH", args->path,
                   "Directory chain, ending in '/' for the directory\n"
                   "itself")
      ->required()
      ->type_name("");

  app.add_subcommand("paths",
                     "Print the published camera data directories and\n"
                     "IVE_PATH_MAP");
}

void DefineDemo(CLI::App& app, Arguments* args) {
  CLI::App* demo = app.add_subcommand("demo",
                                      "Play a camera burst: write frames from memfd\n"
                                      "buffers, append metadata, check, remove, and print\n"
                                      "a table of what each step's calls did and which\n"
                                      "back-end served them");
  demo->footer(
      "The table has a row per step and a last row for the whole burst:\n"
      "  calls      calls of the service\n"
      "  files      files (or directories) made, written, checked or removed\n"
      "  bytes      bytes written, appended or checked\n"
      "  wall ms    wall-clock time inside the step's calls (burst: the run)\n"
      "  MB/s       bytes over that time\n"
      "  ring path  calls that the ring path served (WriteFileUring,\n"
      "             RemoveFileUring)\n"
      "  stdio      calls that standard I/O served (for removals, remove(3)):\n"
      "             after a ring-path failure, or always for appends\n"
      "  submitted  io_uring submissions that the kernel counted on the\n"
      "             process's rings during the step's calls (SqTail in\n"
      "             /proc/self/fdinfo)\n"
      "The back-ends are told apart by the service's own log lines. A call\n"
      "served by the ring path is not a submission: each step of the ring\n"
      "library runs either as one submission on the caller's ring or as the\n"
      "plain system call, as the build chose: the default build makes every\n"
      "step as the system call (submitted stays 0), a build with\n"
      "FILE_OPERATE_RING_STEPS=ON submits every open, write, close and\n"
      "removal.\n"
      "Stopped by SIGINT, SIGTERM or SIGHUP, the demo removes what it made,\n"
      "as at its end, and exits with 128 + the signal's number.");
  args->root = demo->add_option("--root", args->demo.root,
                                "Directory under which the camera directories are\n"
                                "made (default: a fresh one under $TMPDIR or /tmp);\n"
                                "'/' means the device's. What the demo makes there\n"
                                "is removed at the end, nothing that was there\n"
                                "before; a file that the demo would write, found\n"
                                "there already, stops it before it starts");
  args->root->type_name("DIR");
  demo->add_option("--frames", args->framesText,
                   "Frames in the burst, from 1 to 100000 (default 24)")
      ->type_name("N");
  demo->add_option("--frame-size", args->frameSizeText,
                   "Bytes per frame (K, M, G suffixes), from 1 to 1G\n"
                   "(default 8M)")
      ->type_name("SIZE");
  demo->add_option("--type", args->requestType,
                   "IVE request type whose directories are used: pp or\n"
                   "ipp (default ipp)")
      ->type_name("TYPE");
  demo->add_flag("--keep", args->demo.keep,
                 "Keep what the demo made: the fresh root, or the\n"
                 "directories, metadata and index under --root");
  demo->add_flag("--verbose", args->demo.verbose,
                 "Show the service's INFO lines too (one per removal)");
}

// The bound of the input of write and append: the value of --max-size, or the default.
size_t InputLimit(const Arguments& args) {
  size_t limit = 0;
  if (args.maxSize[0]->count() + args.maxSize[1]->count() == 0) {
    return DefaultMaxSize();
  }
  if (const std::string problem = ParseSize(args.maxSizeText, &limit); !problem.empty()) {
    throw CLI::ValidationError("--max-size", problem);
  }
  if (limit == 0) {
    throw CLI::ValidationError("--max-size", "must be 1 byte or more: " + args.maxSizeText);
  }
  return limit;
}

// The checks of values that CLI11 takes as text; throws CLI::ValidationError.
void CheckValues(const CLI::App& app, Arguments* args) {
  if (app.get_subcommand("write")->parsed() || app.get_subcommand("append")->parsed()) {
    args->inputLimit = InputLimit(*args);
  }
  const CLI::App* demo = app.get_subcommand("demo");
  if (demo->parsed()) {
    if (std::string problem = ParseCount(args->framesText, 1, 100000, &args->demo.frames);
        !problem.empty()) {
      throw CLI::ValidationError("--frames", problem);
    }
    if (std::string problem = ParseSize(args->frameSizeText, &args->demo.frameSize);
        !problem.empty()) {
      throw CLI::ValidationError("--frame-size", problem);
    }
    if (args->demo.frameSize == 0 || args->demo.frameSize > (size_t{1} << 30)) {
      throw CLI::ValidationError("--frame-size",
                                 "must be from 1 byte to 1G: " + args->frameSizeText);
    }
    if (args->requestType != "pp" && args->requestType != "ipp") {
      throw CLI::ValidationError("--type", "must be pp or ipp: '" + args->requestType + "'");
    }
    if (args->root->count() > 0 && args->demo.root.empty()) {
      throw CLI::ValidationError("--root", "empty: expected a directory");
    }
    args->demo.requestType = args->requestType == "pp" ? IVE_REQ_PP : IVE_REQ_IPP;
  }
  if (app.get_subcommand("size")->parsed()) {
    if (args->sizePath->count() + args->sizeFd->count() == 0) {
      throw CLI::RequiredError("PATH or --fd FILE");
    }
    if (args->sizePath->count() > 0 && args->sizeFd->count() > 0) {
      throw CLI::ValidationError("PATH", "give PATH or --fd FILE, not both");
    }
  }
}

// The one line of bad usage: "fileop SUBCOMMAND: what (see 'fileop SUBCOMMAND --help')". An
// argument that no level knows reads the same at every level: "unknown option: --bogus".
int ReportUsage(const CLI::App& app, const CLI::ParseError& e, int argc, char** argv) {
  std::string where = "fileop";
  for (const CLI::App* sub : app.get_subcommands()) {
    where += " " + sub->get_name();
  }
  std::string what = e.what();
  if (app.get_subcommands().empty() && argc > 1) {  // Not a subcommand, nor --help.
    what = std::string(argv[1][0] == '-' ? "unknown option: " : "unknown subcommand: ") + argv[1];
  } else {
    // What no option took: an unknown option, or more arguments than there are places for.
    for (const std::string& extra : app.remaining(true)) {
      if (extra.size() > 1 && extra[0] == '-') {
        what = "unknown option: " + extra;
        break;
      }
      if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::ExtrasError)) {
        what = "unexpected argument: " + extra;
      }
    }
  }
  for (char& c : what) {
    if (c == '\n') {
      c = ' ';
    }
  }
  std::fprintf(stderr, "%s: %s (see '%s --help')\n", where.c_str(), what.c_str(), where.c_str());
  return kUsage;
}

// Runs the subcommand that `app` parsed.
int Dispatch(const CLI::App& app, const Arguments& args) {
  const auto parsed = [&](const char* name) { return app.get_subcommand(name)->parsed(); };
  if (parsed("write") || parsed("append")) {
    return Write(args.path, args.file, parsed("append"), args.inputLimit);
  }
  if (parsed("rm")) {
    return Remove(args.path);
  }
  if (parsed("exists")) {
    return YesNo(FileOperate::GetInstance().FileExists(args.path));
  }
  if (parsed("isdir")) {
    return YesNo(FileOperate::GetInstance().DirectoryExists(args.path));
  }
  if (parsed("size")) {
    return args.sizeFd->count() > 0 ? SizeOfDescriptor(args.fdFile) : SizeOfPath(args.path);
  }
  if (parsed("mkdir")) {
    return MakeDirectories(args.path);
  }
  if (parsed("demo")) {
    return RunDemo(args.demo);
  }
  return Paths();
}

// Parses the command line and runs the subcommand; the exit status before standard output is
// checked.
int Run(int argc, char** argv) {
  CLI::App app{
      "fileop: the camera file-operation service (libfile_operate) from a shell.\n"
      "Exit status: 0 success or yes, 1 failure or no, 2 bad usage.",
      "fileop"};
  app.get_formatter()->column_width(kHelpColumn);
  app.set_version_flag("--version", "fileop (libfile_operate) " FILE_OPERATE_VERSION_STRING);
  app.require_subcommand(1);
  app.fallthrough(false);
  Arguments args;
  DefineWrites(app, &args);
  DefineQueries(app, &args);
  DefineDemo(app, &args);
  try {
    app.parse(argc, argv);
    CheckValues(app, &args);
  } catch (const CLI::Success& e) {  // --help, --version: through Print, which checks the writes
    std::ostringstream out;
    std::ostringstream err;
    const int status = app.exit(e, out, err);
    PrintText(out.str());
    std::fputs(err.str().c_str(), stderr);
    return status;
  } catch (const CLI::ParseError& e) {
    return ReportUsage(app, e, argc, argv);
  }
  return Dispatch(app, args);
}

}  // namespace

int main(int argc, char** argv) {
  HoldClosedStandardDescriptors();
  // A write past the file size limit (ulimit -f) fails with EFBIG, reported as any other
  // failure, instead of killing the tool without a word.
  std::signal(SIGXFSZ, SIG_IGN);
  return FinishStandardOutput(Run(argc, argv));
}
