// fileop: the camera file-operation service from a shell, one subcommand per operation, and the
// camera-burst demo. One exit status per kind of outcome: 0 success (or "yes"), 1 the operation
// failed or was refused (or "no", or standard output could not be written), 2 bad usage; a demo
// that signal N stopped ends by that signal, after it removed what it made (a shell shows
// 128 + N). A command other than the demo prints nothing on standard error when it succeeds;
// one that fails shows the service's lines of the command there, as its default sink writes
// them, then one line of fileop's own in the coreutils form: "fileop rm: cannot remove 'd':
// Directory not empty".
#include <csignal>

#include "command_line.h"
#include "commands.h"
#include "demo.h"
#include "interruption.h"
#include "standard_streams.h"

namespace {

// Runs the subcommand that the command line asks for.
int Dispatch(const CommandLine& line) {
  const std::string& sub = line.subcommand;
  if (sub == "write" || sub == "append") {
    return Write(line.path, line.file, sub == "append", line.inputLimit);
  }
  if (sub == "rm") {
    return Remove(line.path);
  }
  if (sub == "exists") {
    return Exists(line.path);
  }
  if (sub == "isdir") {
    return IsDirectory(line.path);
  }
  if (sub == "size") {
    return line.sizeOfDescriptor ? SizeOfDescriptor(line.fdFile) : SizeOfPath(line.path);
  }
  if (sub == "mkdir") {
    return MakeDirectories(line.path);
  }
  if (sub == "demo") {
    return RunDemo(line.demo);
  }
  return Paths();
}

}  // namespace

int main(int argc, char** argv) {
  HoldClosedStandardDescriptors();
  // A write past the file size limit (ulimit -f) fails with EFBIG, reported as any other
  // failure, instead of killing the tool without a word.
  std::signal(SIGXFSZ, SIG_IGN);
  CommandLine line;
  const int status = ReadCommandLine(argc, argv, &line);
  const int finished = FinishStandardOutput(status >= 0 ? status : Dispatch(line));
  // A demo that a signal stopped has removed what it made; now the signal ends the process.
  if (const int signal = InterruptingSignal(); signal != 0) {
    EndBySignal(signal);
  }
  return finished;
}
