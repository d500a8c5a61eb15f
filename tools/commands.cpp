/*
 * Runs the subcommands against the one FileOperate instance and returns fileop's exit status. The
 * functions that call the service first create a FailureLineRecorder, which holds the service's
 * log lines while the call runs. On success the result, if there is one, is printed and the held
 * lines are not passed on; on failure Fail passes them on and adds fileop's own line. Several
 * reasons are worked out from those lines, so the recorder has to exist before the first call of
 * the service.
 */
#include "commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "failure_reason.h"
#include "file_operate/CameraDataPaths.h"
#include "file_operate/FileOperate.h"
#include "input.h"
#include "memfd_buffer.h"
#include "standard_streams.h"
#include "sysio/scoped_fd.h"

namespace {

// A command's failure: the service's lines held so far, then fileop's own line.
int Fail(const FailureLineRecorder& lines, const char* subcommand, const std::string& text) {
  // The held lines go out first, so that fileop's own summary is the last thing the user reads.
  lines.PassOnHeld();
  PrintFailure(subcommand, text);
  return kFailed;
}

// What rm says it removed, by what `st` (its lstat before the call) shows: "removed 'f'",
// "removed directory 'd'", "removed FIFO 'p'".
std::string Removed(const struct stat& st, const std::string& path) {
  // A regular file gets no word of its own, and neither does a type that none of the tests knows.
  // A symbolic link is named as such because `st` comes from lstat, which does not follow it.
  const char* kind = S_ISREG(st.st_mode)    ? ""
                     : S_ISDIR(st.st_mode)  ? "directory "
                     : S_ISFIFO(st.st_mode) ? "FIFO "
                     : S_ISLNK(st.st_mode)  ? "symbolic link "
                     : S_ISSOCK(st.st_mode) ? "socket "
                     : S_ISBLK(st.st_mode)  ? "block device "
                     : S_ISCHR(st.st_mode)  ? "character device "
                                            : "";
  return std::string("removed ") + kind + Quoted(path);
}

// The answer is also the status, so a shell can test it without reading the output: "no" gives
// kFailed, though no failure line is printed.
int YesNo(bool yes) {
  Print("%s\n", yes ? "yes" : "no");
  return yes ? kOk : kFailed;
}

}  // namespace

int Write(const std::string& path, const std::string& file, bool append, size_t limit) {
  const char* subcommand = append ? "append" : "write";
  const FailureLineRecorder lines(FailureLineRecorder::kHold);
  MemfdBuffer buffer;
  // The input is loaded in full before the service is called, so a problem in reading it ends the
  // command without a write to PATH.
  if (const std::string problem = LoadInput(subcommand, path, file, limit, &buffer);
      !problem.empty()) {
    return Fail(lines, subcommand, problem);
  }
  FileOperate& service = FileOperate::GetInstance();
  const int ret = append ? service.WriteFileAppend(path, buffer.fd(), buffer.addr(), buffer.size())
                         : service.WriteFile(path, buffer.fd(), buffer.addr(), buffer.size());
  if (ret == 0) {
    return kOk;
  }
  // Empty input is not stopped earlier: the service gets it and refuses it. The size is looked at
  // first because it explains the failure by itself; otherwise the reason is sought in the
  // service's lines.
  const std::string reason = buffer.size() == 0 ? "the input is empty (the service refuses size 0)"
                                                : WriteFailureReason(path, lines.Lines());
  return Fail(lines, subcommand, CannotWrite(subcommand, path) + ": " + reason);
}

int Remove(const std::string& path) {
  const FailureLineRecorder lines(FailureLineRecorder::kHold);
  // Taken before the call, since the type of the file can no longer be read once it is gone. A
  // failed lstat is no error here, and only chooses the message at the end.
  struct stat before {};
  const bool there = ::lstat(path.c_str(), &before) == 0;
  if (FileOperate::GetInstance().RemoveFile(path) != 0) {
    return Fail(lines, "rm",
                "cannot remove " + Quoted(path) + ": " + RemoveFailureReason(lines.Lines()));
  }
  // Success also for a path that the service counts as not existing: it may still be there.
  if (const std::string left = LeftInPlaceReason(path, lines.Lines()); !left.empty()) {
    return Fail(lines, "rm", "cannot remove " + Quoted(path) + ": " + left);
  }
  // Both strings are temporaries, but they live until the end of the full statement, so the
  // pointers from c_str() stay valid during Print.
  Print("%s\n", there ? Removed(before, path).c_str()
                      : ("nothing removed: " + Quoted(path) + " does not exist").c_str());
  return kOk;
}

int MakeDirectories(const std::string& path) {
  const FailureLineRecorder lines(FailureLineRecorder::kHold);
  if (FileOperate::GetInstance().CreateDirectories(path)) {
    return kOk;
  }
  // MkdirFailureReason also receives this string to fill in, and the message names it instead of
  // PATH. The call needs a statement of its own, before the message that uses the string is put
  // together.
  std::string directory;
  const std::string reason = MkdirFailureReason(path, lines.Lines(), &directory);
  return Fail(lines, "mkdir", "cannot create directory " + Quoted(directory) + ": " + reason);
}

int Exists(const std::string& path) {
  const FailureLineRecorder lines(FailureLineRecorder::kHold);  // "no" is no failure.
  return YesNo(FileOperate::GetInstance().FileExists(path));
}

int IsDirectory(const std::string& path) {
  const FailureLineRecorder lines(FailureLineRecorder::kHold);
  return YesNo(FileOperate::GetInstance().DirectoryExists(path));
}

int SizeOfPath(const std::string& path) {
  const FailureLineRecorder lines(FailureLineRecorder::kHold);
  FileOperate& service = FileOperate::GetInstance();
  const size_t size = service.FileSize(path);
  // FileSize answers 0 also for what has no size; only then is that a failure.
  if (size == 0 && !service.FileExists(path)) {
    struct stat st {};
    // This stat is made for its errno, which tells a missing path from, say, a directory that may
    // not be searched. If the path has appeared in the meantime, stat succeeds and sets no error,
    // so ENOENT stands in.
    const int error = ::stat(path.c_str(), &st) != 0 ? errno : ENOENT;
    return Fail(lines, "size", "cannot stat " + Quoted(path) + ": " + std::strerror(error));
  }
  if (size == 0 && service.DirectoryExists(path)) {
    return Fail(lines, "size", Quoted(path) + ": " + std::strerror(EISDIR));
  }
  Print("%zu\n", size);
  return kOk;
}

int SizeOfDescriptor(const std::string& file) {
  const FailureLineRecorder lines(FailureLineRecorder::kHold);
  const bool fromStdin = file == "-";
  const std::string source = fromStdin ? "standard input" : Quoted(file);
  if (fromStdin && StandardDescriptorWasClosed(STDIN_FILENO)) {
    return Fail(
        lines, "size",
        "cannot stat the descriptor of standard input: " + std::string(std::strerror(EBADF)));
  }
  // For standard input the holder gets -1 and not descriptor 0, so it owns only what was opened
  // here.
  const sysio::ScopedFd opened(fromStdin ? -1 : ::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  const int fd = fromStdin ? STDIN_FILENO : opened.get();
  // Only a failed open leads here, as STDIN_FILENO is 0, and errno is then the one that open set.
  if (fd < 0) {
    return Fail(lines, "size", "cannot open " + source + ": " + std::strerror(errno));
  }
  const std::optional<int64_t> size = FileOperate::GetInstance().GetFileSize(fd);
  if (!size) {
    return Fail(lines, "size",
                "cannot stat the descriptor of " + source + ": " + std::strerror(errno));
  }
  // The type behind int64_t differs between platforms; the cast makes the argument fit %lld on all
  // of them.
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
    // The longest name, IPP_VID_DEBUG_PATH, has 18 characters, so a width of 19 keeps the values
    // in one column. A longer name needs a wider field.
    Print("%-19s %s\n", c.name, c.value.c_str());
  }
  Print("\nIVE_PATH_MAP\n");
  for (const auto& [type, paths] : IVE_PATH_MAP) {
    // The five blanks of the second line match the two blanks, one digit and two blanks before
    // "request", so the paths line up for types of one digit.
    Print("  %u  request %s\n     extra   %s\n", static_cast<unsigned>(type),
          paths.requestPath.c_str(), paths.extraPath.c_str());
  }
  return kOk;
}
