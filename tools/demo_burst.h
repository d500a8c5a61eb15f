// The camera burst of the demo, step by step: make the request, extra and output directories,
// register a pool of memfd buffers, write the frames from them with one metadata record appended
// per frame and an index at the end, check every file, remove the frames. Each step fills one row
// of the table.
#ifndef FILE_OPERATE_TOOLS_DEMO_BURST_H_
#define FILE_OPERATE_TOOLS_DEMO_BURST_H_

#include <cstdint>
#include <string>
#include <vector>

#include "demo_options.h"
#include "demo_report.h"

struct BurstRows {
  Row mkdir{"mkdir"};
  Row registration{"register"};
  Row write{"write"};
  Row append{"append"};
  Row check{"check"};
  Row remove{"remove"};
};

// Plays the burst of `options` under `root` (no trailing '/'; empty: the device's own
// directories). The caller installs the tallying sink first. A file of the burst's (a frame, the
// metadata, the index) found under `root` already stops it before anything is made. Unless
// `options.keep`, what the burst made is removed again at the end, whether it succeeded or not:
// its files that are left and the directories that it made, deepest first (only while empty).
// False, with *error set, at the first step that fails; the rows of the steps done are filled
// either way.
bool PlayBurst(const DemoOptions& options, const std::string& root, BurstRows* rows,
               std::string* error);

// Files of one kind that the burst writes into one directory, at most this large each.
struct BurstFiles {
  std::string directory;  // Under the root, ending in '/'.
  uint64_t count = 0;
  uint64_t bytes = 0;
};

// What the burst of `options` under `root` writes, for a check of the space before it starts:
// the frames in the request directory, the metadata in the extra one, the index in the output
// one. Empty for a request type without directories.
std::vector<BurstFiles> BurstFootprint(const DemoOptions& options, const std::string& root);

#endif  // FILE_OPERATE_TOOLS_DEMO_BURST_H_
