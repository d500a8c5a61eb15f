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

// A path or value as fileop's lines quote it, in the form of coreutils' messages (ls
// --quoting-style=shell-escape-always in the C locale): 'text'; "it's" for a name whose only
// odd byte is a quote; a control character or a byte above 0x7e as a $'...' escape
// ('new'$'\n''line'), a UTF-8 name's bytes too, as no locale is set. bash reads the word back
// as the name, and no byte of it moves the terminal.
std::string Quoted(const std::string& text);

// `text` as ls --quoting-style=shell-escape shows it: bare when no byte of it means anything to
// a shell, else as Quoted.
std::string Shown(const std::string& text);

// "cannot write 'PATH'" for `subcommand` write, "cannot append to 'PATH'" for append.
std::string CannotWrite(const char* subcommand, const std::string& path);

// Splits "file:line function() message" into the function and the message; false for a line of
// another form.
bool SplitLogLine(const char* line, LoggedLine* out);

// While alive, the service's lines come here: the WARN and ERROR lines are kept for Lines(), and
// every line is either handed on at once to the sink installed before (standard error by
// default) or, with kHold, held until PassOnHeld hands them on. fileop's commands hold them:
// a call that succeeded shows none (the ring path's refusal before remove(3) removes an empty
// directory is no failure of the command), a command that fails shows them all before its own
// line. Lines are handed on with each control character written as a C escape ("\n", "\033"),
// so that a name cannot move the terminal. One at a time.
class FailureLineRecorder {
 public:
  enum Mode { kPassOn, kHold };
  explicit FailureLineRecorder(Mode mode = kPassOn);
  ~FailureLineRecorder();  // Held lines that were not handed on are dropped.
  FailureLineRecorder(const FailureLineRecorder&) = delete;
  FailureLineRecorder& operator=(const FailureLineRecorder&) = delete;

  // The WARN and ERROR lines logged so far, oldest first.
  const std::vector<LoggedLine>& Lines() const;

  // Hands the lines held so far on, oldest first; later lines are held again.
  void PassOnHeld() const;
};

// `line` with each control character (and DEL) written as a C escape: "\n", "\t", "\r", else
// three octal digits ("\033").
std::string VisibleLine(const char* line);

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
