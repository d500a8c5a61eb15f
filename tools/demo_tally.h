// The demo's log sink: it counts the service's lines by level and tells which back-end served
// each whole-file write and removal, from the lines themselves. A whole-file write that logged
// a failure under WriteFileUring (other than a failed close alone, which does not fall back)
// was finished by standard I/O, one without was served by the ring path; likewise a removal
// that logged under RemoveFileUring went on to remove(3).
#ifndef FILE_OPERATE_TOOLS_DEMO_TALLY_H_
#define FILE_OPERATE_TOOLS_DEMO_TALLY_H_

struct LogTally {
  unsigned writeFallbacks = 0;   // WriteFile calls handed on to standard I/O.
  unsigned removeFallbacks = 0;  // RemoveFile calls handed on to remove(3).
  unsigned info = 0;
  unsigned warn = 0;
  unsigned error = 0;
};

// Installs the tallying sink in front of the one installed before, for the scope's lifetime.
// WARN and ERROR lines go on to that sink; INFO lines (one per removal) too if `showInfo`.
class TallySinkScope {
 public:
  explicit TallySinkScope(bool showInfo);
  ~TallySinkScope();
  TallySinkScope(const TallySinkScope&) = delete;
  TallySinkScope& operator=(const TallySinkScope&) = delete;
};

// What the sink has counted so far.
LogTally CountedLines();

#endif  // FILE_OPERATE_TOOLS_DEMO_TALLY_H_
