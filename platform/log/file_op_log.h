// This header declares the log facility of libfile_operate: the macros that the service logs
// with, over the sink of LogSink.h (which says what a record carries and where it goes).
//
// Formats use the platform's privacy marks ("%{public}s"); a sink sees the finished line, with
// the marks dropped and the arguments formatted as printf does.
//
// Thread safety: every function here may be called from any thread. Logging never changes errno
// and takes no lock of the caller's.
#ifndef FILE_OPERATE_PLATFORM_LOG_FILE_OP_LOG_H_
#define FILE_OPERATE_PLATFORM_LOG_FILE_OP_LOG_H_

#include <cstdint>

// The sink seam, the levels, the domain and the tag are public: an integrator routes the lines.
#include "file_operate/LogSink.h"

// Makes the default sink safe across fork(2): its lock is held while the process forks, so a
// child never starts with it taken. Installed when the facility is loaded; calling it again does
// nothing. A module whose own fork handler takes locks under which it logs calls this before
// installing that handler, so that its handler takes its locks first.
void FileOpLogInstallForkHandlers();

// The letter of a level in the default sink's lines: 'I', 'W', 'E' and so on; '?' if unknown.
char FileOpLevelLetter(int level);

// Formats one record and hands it to the installed sink. `fmt` may carry "{public}" and
// "{private}" marks after '%'; they are dropped before formatting. A line is never cut short.
void FileOpLogPrint(int type, int level, uint32_t domain, const char* tag, const char* fmt, ...);

// One record at `level` whose prefix names `function` (a bare function name).
#define FILE_OP_LOG_FOR(level, function, fmt, ...)                                               \
  FileOpLogPrint(FILE_OP_LOG_TYPE_CORE, (level), FILE_OP_LOG_DOMAIN, FILE_OP_LOG_TAG,            \
                 "%{public}s:%{public}d %{public}s() " fmt, __FILE_NAME__, __LINE__, (function), \
                 ##__VA_ARGS__)

#define FILE_OP_LOG_AT(level, fmt, ...) FILE_OP_LOG_FOR(level, __FUNCTION__, fmt, ##__VA_ARGS__)

#define FILE_OP_LOGI(fmt, ...) FILE_OP_LOG_AT(FILE_OP_LOG_INFO, fmt, ##__VA_ARGS__)
#define FILE_OP_LOGW(fmt, ...) FILE_OP_LOG_AT(FILE_OP_LOG_WARN, fmt, ##__VA_ARGS__)
#define FILE_OP_LOGE(fmt, ...) FILE_OP_LOG_AT(FILE_OP_LOG_ERROR, fmt, ##__VA_ARGS__)

// If `cond` holds: logs at ERROR "<cond> is true, return <ret>!" with the texts of both, then
// returns `ret` from the calling function.
#define FILE_OP_CHECK_RETURN_LOG(cond, ret)                                \
  do {                                                                     \
    if (cond) {                                                            \
      FILE_OP_LOGE("%{public}s is true, return %{public}s!", #cond, #ret); \
      return ret;                                                          \
    }                                                                      \
  } while (0)

#endif  // FILE_OPERATE_PLATFORM_LOG_FILE_OP_LOG_H_
