/*
 * Prints the table of steps through Print and draws the progress bar straight to standard error.
 * One atomic flag, shared by the Progress objects and EraseProgress, records that a bar is on the
 * screen, so code that knows no Progress object can clear it.
 */
#include "demo_report.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "standard_streams.h"

namespace {

std::atomic<bool> g_progressOnScreen{false};

template <typename T>
std::string Cell(const std::optional<T>& v) {
  return v ? std::to_string(*v) : "-";
}

void PrintRow(const Row& r) {
  char rate[32] = "-";
  if (r.bytes > 0 && r.ms > 0) {
    // Bytes / 1e3 / ms is the same as 10^6 bytes per second: 8388608 bytes in 4 ms give 2097.2.
    std::snprintf(rate, sizeof(rate), "%.1f", static_cast<double>(r.bytes) / 1e3 / r.ms);
  }
  Print("%-8s %6u %6u %14s %10.1f %10s %10s %6s %10s\n", r.step, r.calls, r.files,
        r.bytes > 0 ? std::to_string(r.bytes).c_str() : "-", r.ms, rate, Cell(r.ringPath).c_str(),
        Cell(r.stdio).c_str(), Cell(r.submitted).c_str());
}

}  // namespace

void PrintTable(const std::vector<Row>& steps, const Row& total) {
  Print("%-8s %6s %6s %14s %10s %10s %10s %6s %10s\n", "step", "calls", "files", "bytes", "wall ms",
        "MB/s", "ring path", "stdio", "submitted");
  for (const Row& r : steps) {
    PrintRow(r);
  }
  PrintRow(total);
}

Progress::Progress() : enabled_(::isatty(STDERR_FILENO) == 1) {}

Progress::~Progress() { Done(); }

void Progress::Show(const char* step, unsigned done, unsigned total) {
  if (!enabled_ || total == 0) {
    return;
  }
  constexpr unsigned kWidth = 32;
  // Widened first so that the product cannot overflow; 5 of 24 gives 160 / 24 = 6 marks. `done`
  // must not exceed `total`, or kWidth - filled wraps around.
  const unsigned filled = static_cast<unsigned>(uint64_t{done} * kWidth / total);
  std::string bar(filled, '#');
  bar.append(kWidth - filled, '.');
  std::fprintf(stderr, "\r%-7s [%s] %u/%u", step, bar.c_str(), done, total);
  g_progressOnScreen = true;
}

void Progress::Done() { EraseProgress(); }

void EraseProgress() {
  // The exchange lets a single caller erase a drawn bar; with none drawn, nothing is written.
  if (g_progressOnScreen.exchange(false)) {
    std::fputs("\r\033[K", stderr);
  }
}
