/*
 * Keeps captured log lines in one process-wide list under one mutex, so threads can log while a
 * test reads. Constructing a CaptureLog installs Sink and empties that list, so nested instances
 * share it and must be destroyed in reverse order to put the right sink back.
 */
#include "capture_log.h"

namespace {

std::mutex g_mutex;
std::vector<LogRecord> g_records;

}  // namespace

CaptureLog::CaptureLog() : previous_(FileOpSetLogSink(&CaptureLog::Sink)) { Clear(); }

CaptureLog::~CaptureLog() { FileOpSetLogSink(previous_); }

namespace {

// Splits "file:line function() message" into the function and the message.
void SplitPrefix(const std::string& line, std::string* function, std::string* message) {
  const size_t space = line.find(' ');
  // For "FileOperate.cpp:12 WriteFileUring() uring init failed", space is 18 and parens 33: the
  // function is the 14 characters from 19, and the message starts at 36. Without both marks the
  // outputs stay untouched.
  const size_t parens = line.find("() ", space == std::string::npos ? 0 : space);
  if (space != std::string::npos && parens != std::string::npos) {
    *function = line.substr(space + 1, parens - space - 1);
    *message = line.substr(parens + 3);
  }
}

}  // namespace

std::string DescribeRecord(int level, const std::string& line) {
  std::string function;
  std::string message;
  SplitPrefix(line, &function, &message);
  return std::string(1, FileOpLevelLetter(level)) + " " + function + ": " + message;
}

void CaptureLog::Sink(int type, int level, uint32_t domain, const char* tag, const char* line) {
  LogRecord record{type, level, domain, tag, line, "", ""};
  SplitPrefix(record.line, &record.function, &record.message);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_records.push_back(std::move(record));
}

std::vector<LogRecord> CaptureLog::Records() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_records;
}

std::vector<std::string> CaptureLog::Lines() const {
  std::vector<std::string> lines;
  // Records() returns a copy, so the lock is not held while formatting.
  for (const LogRecord& r : Records()) {
    lines.push_back(DescribeRecord(r.level, r.line));
  }
  return lines;
}

void CaptureLog::Clear() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_records.clear();
}
