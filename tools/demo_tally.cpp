/*
 * Counts the service's log lines as they pass through one sink function, which shares file-level
 * counters with the scope and the reader. The scope's constructor saves the sink it replaces;
 * shown lines go on to it, and the destructor puts it back. Nothing resets the counters, so one
 * step's share is the difference between two CountedLines results.
 */
#include "demo_tally.h"

#include <atomic>
#include <cstring>
#include <string>

#include "demo_report.h"
#include "failure_reason.h"
#include "file_operate/LogSink.h"

namespace {

struct Counters {
  std::atomic<unsigned> writeFallbacks{0};
  std::atomic<unsigned> removeFallbacks{0};
  std::atomic<unsigned> info{0};
  std::atomic<unsigned> warn{0};
  std::atomic<unsigned> error{0};
  bool showInfo = false;
  FileOpLogSink forward = nullptr;
};

Counters g_counters;

void CountBackEnd(const char* line) {
  LoggedLine logged;
  // A line of another form still counts by level in TallySink.
  if (!SplitLogLine(line, &logged)) {
    return;
  }
  constexpr const char* kCloseFailed = "zelkor_close_sync failed";
  if (logged.function == "WriteFileUring" &&
      logged.message.compare(0, std::strlen(kCloseFailed), kCloseFailed) != 0) {
    ++g_counters.writeFallbacks;
  } else if (logged.function == "RemoveFileUring") {
    ++g_counters.removeFallbacks;
  }
}

void TallySink(int type, int level, uint32_t domain, const char* tag, const char* line) {
  // Runs before the level test, so hidden INFO lines can still count as fallbacks.
  CountBackEnd(line);
  if (level == FILE_OP_LOG_INFO) {
    ++g_counters.info;
    if (!g_counters.showInfo) {
      return;
    }
  } else if (level == FILE_OP_LOG_WARN) {
    ++g_counters.warn;
  } else {
    // Any level but INFO and WARN lands here.
    ++g_counters.error;
  }
  EraseProgress();
  g_counters.forward(type, level, domain, tag, VisibleLine(line).c_str());
}

}  // namespace

TallySinkScope::TallySinkScope(bool showInfo) {
  g_counters.showInfo = showInfo;
  g_counters.forward = FileOpSetLogSink(&TallySink);  // Never null: the default sink at least.
}

TallySinkScope::~TallySinkScope() { FileOpSetLogSink(g_counters.forward); }

LogTally CountedLines() {
  // Counters are loaded one by one, so a line logged meanwhile may show in only some fields.
  LogTally tally;
  tally.writeFallbacks = g_counters.writeFallbacks;
  tally.removeFallbacks = g_counters.removeFallbacks;
  tally.info = g_counters.info;
  tally.warn = g_counters.warn;
  tally.error = g_counters.error;
  return tally;
}
