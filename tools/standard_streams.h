// fileop's standard streams, kept as coreutils keeps them: a standard descriptor that the caller
// closed stays closed to the tool's writes (no file or buffer that the tool opens lands there),
// everything on standard output goes through Print, and a write error there fails the run.
#ifndef FILE_OPERATE_TOOLS_STANDARD_STREAMS_H_
#define FILE_OPERATE_TOOLS_STANDARD_STREAMS_H_

#include <string>

// Puts /dev/null on each of descriptors 0-2 that is closed, opened so that reads from 0 and
// writes to 1 and 2 fail with EBADF, as on the closed descriptor; what the tool opens later
// lands at 3 or above. Called first thing in main.
void HoldClosedStandardDescriptors();

// Whether standard descriptor `fd` (0-2) was closed when fileop started: what it holds now is
// the placeholder, never the caller's file.
bool StandardDescriptorWasClosed(int fd);

// printf to standard output; the first failure's errno is kept for FinishStandardOutput.
void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Print of `text` as it is.
void PrintText(const std::string& text);

// The one line on standard error for a failure that fileop reports: "fileop SUBCOMMAND: TEXT".
void PrintFailure(const char* subcommand, const std::string& text);

// Flushes standard output. When anything written there failed, prints
// "fileop: write error: REASON" on standard error and returns 1; otherwise returns `status`.
int FinishStandardOutput(int status);

#endif  // FILE_OPERATE_TOOLS_STANDARD_STREAMS_H_
