#include "capture_log.h"

namespace {

std::mutex g_mutex;
std::vector<LogRecord> g_records;

char Letter(int level) {
  switch (level) {
    case FILE_OP_LOG_INFO:
      return 'I';
    case FILE_OP_LOG_WARN:
      return 'W';
    case FILE_OP_LOG_ERROR:
      return 'E';
    default:
      return '?';
  }
}

}  // namespace

CaptureLog::CaptureLog() : previous_(FileOpSetLogSink(&CaptureLog::Sink)) { Clear(); }

CaptureLog::~CaptureLog() { FileOpSetLogSink(previous_); }

void CaptureLog::Sink(int type, int level, uint32_t domain, const char* tag, const char* line) {
  LogRecord record{type, level, domain, tag, line, "", ""};
  // The prefix is "file:line function() ".
  const std::string& text = record.line;
  const size_t space = text.find(' ');
  const size_t parens = text.find("() ", space == std::string::npos ? 0 : space);
  if (space != std::string::npos && parens != std::string::npos) {
    record.function = text.substr(space + 1, parens - space - 1);
    record.message = text.substr(parens + 3);
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  g_records.push_back(std::move(record));
}

std::vector<LogRecord> CaptureLog::Records() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_records;
}

std::vector<std::string> CaptureLog::Lines() const {
  std::vector<std::string> lines;
  for (const LogRecord& r : Records()) {
    lines.push_back(std::string(1, Letter(r.level)) + " " + r.function + ": " + r.message);
  }
  return lines;
}

void CaptureLog::Clear() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_records.clear();
}
