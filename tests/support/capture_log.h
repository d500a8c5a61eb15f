// A log sink for tests: records every line while a CaptureLog is alive, then puts the previous
// sink back.
#ifndef FILE_OPERATE_TESTS_SUPPORT_CAPTURE_LOG_H_
#define FILE_OPERATE_TESTS_SUPPORT_CAPTURE_LOG_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "log/file_op_log.h"

struct LogRecord {
  int type;
  int level;
  uint32_t domain;
  std::string tag;
  std::string line;      // The whole line, prefix included.
  std::string function;  // The function named by the prefix.
  std::string message;   // The line after the prefix.
};

// "E WriteFileUring: uring init failed" for a record at ERROR whose line is
// "FileOperate.cpp:12 WriteFileUring() uring init failed".
std::string DescribeRecord(int level, const std::string& line);

class CaptureLog {
 public:
  CaptureLog();
  ~CaptureLog();
  CaptureLog(const CaptureLog&) = delete;
  CaptureLog& operator=(const CaptureLog&) = delete;

  std::vector<LogRecord> Records() const;
  // DescribeRecord of each record, in order.
  std::vector<std::string> Lines() const;
  void Clear();

 private:
  static void Sink(int type, int level, uint32_t domain, const char* tag, const char* line);
  FileOpLogSink previous_;
};

#endif  // FILE_OPERATE_TESTS_SUPPORT_CAPTURE_LOG_H_
