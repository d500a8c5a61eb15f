// The camera burst of the demo, step by step: make the request, extra and output directories,
// register a pool of memfd buffers, write the frames from them with one metadata record appended
// per frame and an index at the end, check every file, remove the frames. Each step fills one row
// of the table.
#ifndef FILE_OPERATE_TOOLS_DEMO_BURST_H_
#define FILE_OPERATE_TOOLS_DEMO_BURST_H_

#include <string>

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

#endif  // FILE_OPERATE_TOOLS_DEMO_BURST_H_
