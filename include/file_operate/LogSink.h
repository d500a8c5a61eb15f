// Where libfile_operate's log lines go.
//
// Every line of the library carries the core log type, the domain FILE_OP_LOG_DOMAIN, the tag
// FILE_OP_LOG_TAG and one of the levels below, and its text starts with the prefix
// "file:line function() ". By default each record is one line on standard error:
//
//     E 0xD002BA6/TAVIK_PLATFORM: FileOperate.cpp:<line> WriteFileUring() uring init failed
//
// A process routes the records elsewhere (the device's log service, a test's capture) by
// installing its own sink with FileOpSetLogSink.
//
// Thread safety: the setter and the sinks may be called from any thread; a sink is called on the
// thread that logs, sometimes while the service holds one of its ring locks, so it must be quick
// and must not call back into the library. A sink finds errno as the code that logs left it
// (after a failed system call, that call's), and whatever it does to errno is undone.
#ifndef FILE_OPERATE_LOG_SINK_H_
#define FILE_OPERATE_LOG_SINK_H_

#include <cstdint>

#include "file_operate/Export.h"

// Log type of the platform's core services: the `type` of every record.
constexpr int FILE_OP_LOG_TYPE_CORE = 3;

// Log levels, with the platform's values. The library logs INFO and WARN only for removals, and
// ERROR for every failure.
enum FileOpLogLevel : int {
  FILE_OP_LOG_DEBUG = 3,
  FILE_OP_LOG_INFO = 4,
  FILE_OP_LOG_WARN = 5,
  FILE_OP_LOG_ERROR = 6,
  FILE_OP_LOG_FATAL = 7,
};

// The `domain` and `tag` of every record.
constexpr uint32_t FILE_OP_LOG_DOMAIN = 0xD002BA6;
#define FILE_OP_LOG_TAG "TAVIK_PLATFORM"

// Receives one finished record: `line` is the prefix and the formatted message, without a
// trailing newline, valid only during the call. It must not call back into the log facility.
using FileOpLogSink = void (*)(int type, int level, uint32_t domain, const char* tag,
                               const char* line);

// Installs `sink` for all later records and returns the sink that was installed before (the
// default sink included), so that a sink can forward to it. Passing nullptr restores the default.
FILE_OPERATE_EXPORT FileOpLogSink FileOpSetLogSink(FileOpLogSink sink);

// The sink used when no other is installed: one line on standard error, written whole, so that
// lines of concurrent threads never interleave.
FILE_OPERATE_EXPORT void FileOpDefaultLogSink(int type, int level, uint32_t domain, const char* tag,
                                              const char* line);

#endif  // FILE_OPERATE_LOG_SINK_H_
