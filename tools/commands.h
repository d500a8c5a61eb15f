// What each of fileop's subcommands does with the service, once its command line is read: the
// call, what it prints on standard output, and the one line of fileop's own on standard error
// that says why a call failed ("fileop rm: cannot remove 'd': Directory not empty").
#ifndef FILE_OPERATE_TOOLS_COMMANDS_H_
#define FILE_OPERATE_TOOLS_COMMANDS_H_

#include <cstddef>
#include <string>

// fileop's exit statuses; a demo that a signal stopped ends by that signal (EndBySignal).
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// write and append: WriteFile or WriteFileAppend of FILE (or standard input, when FILE is
// empty or "-") into PATH, at most `limit` bytes of it, from a mapped memfd.
int Write(const std::string& path, const std::string& file, bool append, size_t limit);

// rm: RemoveFile; also a failure when PATH is still there afterwards.
int Remove(const std::string& path);

// mkdir: CreateDirectories.
int MakeDirectories(const std::string& path);

// exists and isdir: FileExists and DirectoryExists, "yes" (kOk) or "no" (kFailed).
int Exists(const std::string& path);
int IsDirectory(const std::string& path);

// size PATH: FileSize, a failure when PATH is missing or a directory.
int SizeOfPath(const std::string& path);

// size --fd FILE: GetFileSize on a descriptor of FILE ("-": standard input).
int SizeOfDescriptor(const std::string& file);

// paths: the published directories and IVE_PATH_MAP.
int Paths();

#endif  // FILE_OPERATE_TOOLS_COMMANDS_H_
