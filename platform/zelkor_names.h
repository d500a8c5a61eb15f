// The descriptors that zelkor_open_sync handed out: the name each was opened under, kept for
// zelkor_remove_sync, which removes by name, and whether it has been written since.
#ifndef FILE_OPERATE_PLATFORM_ZELKOR_NAMES_H_
#define FILE_OPERATE_PLATFORM_ZELKOR_NAMES_H_

#include <string>

namespace zelkor {

// What a write needs to know of its destination.
struct Destination {
  bool atStart = false;  // Still where the open left it, at the start of the file.
  // A pipe or a socket, which would keep references to the pages spliced or sent into it: it
  // only ever gets copies. Never one that zelkor_open_sync opened: it refuses FIFOs, and no
  // open(2) opens a socket.
  bool stream = false;
};

// Records `path` as the name of `fd`, replacing an earlier entry of the same number.
void PutName(int fd, const char* path);

// Marks the entry of `fd` as written and says whether it was at the start still: true the first
// time this is asked after the open. False, leaving `atStart` alone, when `fd` has no entry.
bool MarkWritten(int fd, bool* atStart);

// Drops the entry of `fd` and hands its name to `path` (when not null). False when `fd` has
// no entry. Safe to call from any thread.
bool TakeName(int fd, std::string* path);

}  // namespace zelkor

#endif  // FILE_OPERATE_PLATFORM_ZELKOR_NAMES_H_
