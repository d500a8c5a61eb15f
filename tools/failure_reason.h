// Why a call of the service failed, in the words that coreutils uses ("Permission denied"): taken
// from the WARN and ERROR lines that the service logged during the call, or from a look at the
// path that changes nothing.
#ifndef FILE_OPERATE_TOOLS_FAILURE_REASON_H_
#define FILE_OPERATE_TOOLS_FAILURE_REASON_H_

#include <string>
#include <vector>

// One line of the service: the function that logged it, its message, and errno as it stood
// when the line reached the sink. The standard I/O back-end logs a failure right after the call
// that failed, and neither it nor the log facility sets errno in between: for its lines, errno
// is the system's reason.
struct LoggedLine {
  std::string function;
  std::string message;
  int error = 0;
};

// "'text'": a path or value as fileop's lines quote it.
std::string Quoted(const std::string& text);

// "cannot write 'PATH'" for `subcommand` write, "cannot append to 'PATH'" for append.
std::string CannotWrite(const char* subcommand, const std::string& path);

// Splits "file:line function() message" into the function and the message; false for a line of
// another form.
bool SplitLogLine(const char* line, LoggedLine* out);

// While alive, keeps the WARN and ERROR lines that the service logs and hands every line on to
// the sink installed before (standard error by default). One at a time.
class FailureLineRecorder {
 public:
  FailureLineRecorder();
  ~FailureLineRecorder();
  FailureLineRecorder(const FailureLineRecorder&) = delete;
  FailureLineRecorder& operator=(const FailureLineRecorder&) = delete;

  // The WARN and ERROR lines logged so far, oldest first.
  const std::vector<LoggedLine>& Lines() const;
};

// Why WriteFile or WriteFileAppend of `path` failed, after it logged `errors`: what stands in the
// way of opening `path` for writing, if a look shows it; else the system's reason for the
// failure of the standard I/O back-end, the last word ("No space left on device"), followed by
// what the file holds now when the back-end failed part-way ("; the file now holds 1040384
// bytes"); else the errno that the kernel gave the ring path, if a line carries one; else what
// the back-end said ("fwrite failed").
std::string WriteFailureReason(const std::string& path, const std::vector<LoggedLine>& errors);

// Why RemoveFile failed, after it logged `errors`: the errno of remove(3), which it logs.
std::string RemoveFailureReason(const std::vector<LoggedLine>& errors);

// After RemoveFile of `path` returned 0 and logged `lines`: why `path` is, or may be, still
// there; empty when it is gone. The service counts a path that stat(2) cannot reach as not
// existing, says so ("not existed") and leaves it: a symbolic link to a missing file, a file
// under a directory that may not be searched. Only then is `path` looked at.
std::string LeftInPlaceReason(const std::string& path, const std::vector<LoggedLine>& lines);

// Why CreateDirectories(path) failed, after it logged `errors`; *directory is set to the
// directory that could not be made (`path` itself when the path was refused as a whole).
std::string MkdirFailureReason(const std::string& path, const std::vector<LoggedLine>& errors,
                               std::string* directory);

#endif  // FILE_OPERATE_TOOLS_FAILURE_REASON_H_
