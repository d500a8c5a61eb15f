// What the demo shows: one row per step of the burst in a table on standard output, and a
// progress bar on standard error while a step runs.
#ifndef FILE_OPERATE_TOOLS_DEMO_REPORT_H_
#define FILE_OPERATE_TOOLS_DEMO_REPORT_H_

#include <cstdint>
#include <optional>
#include <vector>

// One row of the table: a step of the burst, or the whole burst.
struct Row {
  explicit Row(const char* name) : step(name) {}
  const char* step;
  unsigned calls = 0;  // Calls of the service.
  unsigned files = 0;  // Files (or directories) the step made, checked or removed.
  uint64_t bytes = 0;  // Bytes written, appended or checked.
  double ms = 0;       // Wall-clock time inside the step's calls; the whole run for the burst.
  // Calls served by the ring path and by the standard I/O back-end (remove(3) for removals),
  // for the steps that have both; the service's own log lines tell which one served a call.
  std::optional<unsigned> ringPath;
  std::optional<unsigned> stdio;
  // io_uring submissions that the kernel counted on the process's rings during the step's
  // calls; empty when /proc could not be read.
  std::optional<uint64_t> submitted = 0;

  // Adds `more` submissions; unknown (empty) from then on if `more` is.
  void AddSubmitted(std::optional<uint64_t> more) {
    if (submitted && more) {
      *submitted += *more;
    } else {
      submitted.reset();
    }
  }
};

// The header, one line per row of `steps`, then `total`.
void PrintTable(const std::vector<Row>& steps, const Row& total);

// A progress bar on standard error, drawn only when standard error is a terminal.
class Progress {
 public:
  Progress();
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Draws `done` of `total` for `step` over the bar drawn before.
  void Show(const char* step, unsigned done, unsigned total);
  // Erases the bar.
  void Done();

 private:
  bool enabled_;
};

// Erases a progress bar that is on the screen, so that a log line starts on a clean row; the
// bar comes back with the next Show. Safe to call from any thread.
void EraseProgress();

#endif  // FILE_OPERATE_TOOLS_DEMO_REPORT_H_
