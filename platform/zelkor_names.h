// The name behind every descriptor that zelkor_open_sync handed out, kept for
// zelkor_remove_sync, which removes by name, and whether it has been written since.
#ifndef FILE_OPERATE_PLATFORM_ZELKOR_NAMES_H_
#define FILE_OPERATE_PLATFORM_ZELKOR_NAMES_H_

#include <string>

namespace zelkor {

// Records `path` as the name of `fd`, replacing an earlier entry of the same number.
void PutName(int fd, const char* path);

// True the first time this is asked for a descriptor that has an entry: the descriptor is
// still where the open left it, at the start of the file. Marks it as written.
bool FirstWrite(int fd);

// Drops the entry of `fd` and hands its name to `path` (when not null). False when `fd` has
// no entry. Safe to call from any thread.
bool TakeName(int fd, std::string* path);

}  // namespace zelkor

#endif  // FILE_OPERATE_PLATFORM_ZELKOR_NAMES_H_
