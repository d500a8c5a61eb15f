// The descriptors that zelkor_open_sync handed out: the name each was opened under, kept for
// zelkor_remove_sync, which removes by name; whether it is a regular file, known from the open,
// so that the write needs no lookup of its own; and whether it has been written since.
#ifndef FILE_OPERATE_PLATFORM_ZELKOR_NAMES_H_
#define FILE_OPERATE_PLATFORM_ZELKOR_NAMES_H_

#include <string>

namespace zelkor {

// What a write needs to know of its destination.
struct Destination {
  bool atStart = false;  // Still where the open left it, at the start of the file.
  bool regular = false;  // A regular file; anything else is written by copying.
};

// Records `path` as the name of `fd`, a regular file or not, replacing an earlier entry of the
// same number.
void PutName(int fd, const char* path, bool regular);

// Marks the entry of `fd` as written and gives, in `dest`, what it was before: at the start when
// this is the first write since the open. False, leaving `dest` alone, when `fd` has no entry.
bool MarkWritten(int fd, Destination* dest);

// Drops the entry of `fd` and hands its name to `path` (when not null). False when `fd` has
// no entry. Safe to call from any thread.
bool TakeName(int fd, std::string* path);

}  // namespace zelkor

#endif  // FILE_OPERATE_PLATFORM_ZELKOR_NAMES_H_
