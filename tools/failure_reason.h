// Why a call of the service failed, in the words that coreutils uses ("Permission denied"): taken
// from the ERROR lines that the service logged during the call, or from a look at the path that
// changes nothing.
#ifndef FILE_OPERATE_TOOLS_FAILURE_REASON_H_
#define FILE_OPERATE_TOOLS_FAILURE_REASON_H_

#include <string>
#include <vector>

// One line of the service: the function that logged it and its message.
struct LoggedLine {
  std::string function;
  std::string message;
};

// Splits "file:line function() message" into the function and the message; false for a line of
// another form.
bool SplitLogLine(const char* line, LoggedLine* out);

// While alive, keeps the ERROR lines that the service logs and hands every line on to the sink
// installed before (standard error by default). One at a time.
class ErrorLineRecorder {
 public:
  ErrorLineRecorder();
  ~ErrorLineRecorder();
  ErrorLineRecorder(const ErrorLineRecorder&) = delete;
  ErrorLineRecorder& operator=(const ErrorLineRecorder&) = delete;

  // The ERROR lines logged so far, oldest first.
  const std::vector<LoggedLine>& Lines() const;
};

// Why WriteFile or WriteFileAppend of `path` failed, after it logged `errors`: what stands in the
// way of opening `path` for writing, if a look shows it; else the errno that the kernel gave the
// ring path, if a line carries one; else what the standard I/O back-end said ("fwrite failed").
std::string WriteFailureReason(const std::string& path, const std::vector<LoggedLine>& errors);

// Why RemoveFile failed, after it logged `errors`: the errno of remove(3), which it logs.
std::string RemoveFailureReason(const std::vector<LoggedLine>& errors);

// Why CreateDirectories(path) failed, after it logged `errors`; *directory is set to the
// directory that could not be made (`path` itself when the path was refused as a whole).
std::string MkdirFailureReason(const std::string& path, const std::vector<LoggedLine>& errors,
                               std::string* directory);

#endif  // FILE_OPERATE_TOOLS_FAILURE_REASON_H_
