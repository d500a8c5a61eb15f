#include "failure_reason.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "file_operate/LogSink.h"

namespace {

std::vector<LoggedLine> g_errors;
FileOpLogSink g_forward = nullptr;

void RecordingSink(int type, int level, uint32_t domain, const char* tag, const char* line) {
  LoggedLine logged;
  if (level >= FILE_OP_LOG_ERROR && SplitLogLine(line, &logged)) {
    g_errors.push_back(std::move(logged));
  }
  g_forward(type, level, domain, tag, line);
}

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// The errno in "..., <key> = -N, ..." (the kernel's negative result), or 0.
int NegativeErrno(const std::string& message, const char* key) {
  const size_t at = message.find(std::string(", ") + key + " = -");
  if (at == std::string::npos) {
    return 0;
  }
  const long value = std::strtol(message.c_str() + at + std::strlen(key) + 6, nullptr, 10);
  return value > 0 && value < 4096 ? static_cast<int>(value) : 0;
}

std::string Text(int error) { return std::strerror(error); }

// What stands in the way of making a new entry `path` in its directory, as far as a look shows;
// empty when nothing does.
std::string NewEntryProblem(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string parent =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0) {
    return Text(errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    return Text(ENOTDIR);
  }
  if (::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return Text(errno);
  }
  return {};
}

// What stands in the way of opening `path` for writing (creating it if missing), as far as a
// look that changes nothing shows; empty when nothing does.
std::string OpenProblem(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? NewEntryProblem(path) : Text(errno);
  }
  if (S_ISDIR(st.st_mode)) {
    return Text(EISDIR);
  }
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
    return "not a regular file or device";
  }
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
    return Text(errno);
  }
  return {};
}

constexpr const char* kSeeTheLog = "the service failed (see its lines above)";

}  // namespace

bool SplitLogLine(const char* line, LoggedLine* out) {
  const char* space = std::strchr(line, ' ');
  if (space == nullptr) {
    return false;
  }
  const char* parens = std::strstr(space + 1, "() ");
  if (parens == nullptr) {
    return false;
  }
  out->function.assign(space + 1, parens);
  out->message.assign(parens + 3);
  return true;
}

ErrorLineRecorder::ErrorLineRecorder() {
  g_errors.clear();
  g_forward = FileOpSetLogSink(&RecordingSink);  // Never null: the default sink at least.
}

ErrorLineRecorder::~ErrorLineRecorder() { FileOpSetLogSink(g_forward); }

const std::vector<LoggedLine>& ErrorLineRecorder::Lines() const { return g_errors; }

std::string WriteFailureReason(const std::string& path, const std::vector<LoggedLine>& errors) {
  if (std::string seen = OpenProblem(path); !seen.empty()) {
    return seen;
  }
  for (auto it = errors.rbegin(); it != errors.rend(); ++it) {
    if (it->function != "WriteFileUring") {
      continue;
    }
    const int error = StartsWith(it->message, "zelkor_open_sync") ? NegativeErrno(it->message, "fd")
                      : StartsWith(it->message, "zelkor_write_sync")
                          ? NegativeErrno(it->message, "ret")
                          : 0;
    if (error != 0) {
      return Text(error);
    }
  }
  for (auto it = errors.rbegin(); it != errors.rend(); ++it) {
    if (it->function == "WriteFileStdio" || it->function == "WriteFileAppendStdio") {
      return it->message.substr(0, it->message.find(','));  // "fwrite failed", "fclose failed"
    }
  }
  return kSeeTheLog;
}

std::string RemoveFailureReason(const std::vector<LoggedLine>& errors) {
  for (auto it = errors.rbegin(); it != errors.rend(); ++it) {
    if (it->function == "RemoveFile" && StartsWith(it->message, "remove failed, errno = ")) {
      const long error = std::strtol(it->message.c_str() + 23, nullptr, 10);
      if (error > 0) {
        return Text(static_cast<int>(error));
      }
    }
  }
  return kSeeTheLog;
}

std::string MkdirFailureReason(const std::string& path, const std::vector<LoggedLine>& errors,
                               std::string* directory) {
  *directory = path;
  for (auto it = errors.rbegin(); it != errors.rend(); ++it) {
    if (it->function != "CreateDirectories") {
      continue;
    }
    constexpr const char* kCouldNot = "Could not create directory ";
    if (StartsWith(it->message, kCouldNot)) {
      *directory = it->message.substr(std::strlen(kCouldNot));
      struct stat st {};
      if (::stat(directory->c_str(), &st) == 0) {
        return Text(EEXIST);  // There, and no directory.
      }
      std::string seen = NewEntryProblem(*directory);
      return seen.empty() ? kSeeTheLog : seen;
    }
    constexpr const char* kInvalid = "Invalid path: ";
    if (StartsWith(it->message, kInvalid)) {
      if (path.find('/') == std::string::npos) {
        return "no '/' in it, so no directory to make";
      }
      if (path.size() >= PATH_MAX) {
        return Text(ENAMETOOLONG);
      }
      return "'" + it->message.substr(std::strlen(kInvalid)) +
             "' does not exist (a relative chain starts from an existing directory)";
    }
  }
  return kSeeTheLog;
}
