// fileop's command line, read with CLI11: the subcommands, their options and help, the checks of
// their values, and the one line that bad usage gets.
#ifndef FILE_OPERATE_TOOLS_COMMAND_LINE_H_
#define FILE_OPERATE_TOOLS_COMMAND_LINE_H_

#include <cstddef>
#include <string>

#include "demo_options.h"

// What the command line asks for.
struct CommandLine {
  std::string subcommand;         // "write", "append", "rm", "exists", "isdir", "size", ...
  std::string path;               // PATH of the subcommands that take one.
  std::string file;               // FILE of write and append; empty: standard input.
  std::string fdFile;             // FILE of size --fd.
  bool sizeOfDescriptor = false;  // size --fd rather than size PATH.
  size_t inputLimit = 0;          // The bound of write's and append's input.
  DemoOptions demo;
};

// Reads the command line into *line. Returns -1 when the subcommand is to run; otherwise the
// exit status that fileop ends with: 0 after printing the help or the version (through Print,
// which checks the writes), 2 after the one line of bad usage on standard error
// ("fileop demo: --frames: not a number: 'abc' (see 'fileop demo --help')").
int ReadCommandLine(int argc, char** argv, CommandLine* line);

#endif  // FILE_OPERATE_TOOLS_COMMAND_LINE_H_
