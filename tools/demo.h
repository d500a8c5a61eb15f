// The camera-burst demo of the fileop tool: the library's main job, end to end.
#ifndef FILE_OPERATE_TOOLS_DEMO_H_
#define FILE_OPERATE_TOOLS_DEMO_H_

#include "demo_options.h"

// Plays one burst under `options.root`, after a check that the file systems there hold it (else
// nothing is written and the failure gives the figures): makes the request, extra and output
// directories of `options.requestType`, writes the frames from memfd buffers through WriteFile,
// appends one metadata record per frame through WriteFileAppend, writes an index to the output
// directory, checks every file's size (FileSize and GetFileSize) and bytes, removes the frames
// through RemoveFile and prints a table on standard output: per step the calls, files, bytes, time
// and MB/s, which back-end served the calls (from the service's log lines), and the io_uring
// submissions that the kernel counted on the process's rings meanwhile. Then, unless
// `options.keep`, removes what it made: the fresh directory, or under a given root the files and
// directories that it made (see PlayBurst). The service's WARN and ERROR lines go on to the sink
// that was installed before (standard error by default). Returns the exit status: 0 when every
// step succeeded, 1 otherwise (the failure is reported on standard error).
int RunDemo(const DemoOptions& options);

#endif  // FILE_OPERATE_TOOLS_DEMO_H_
