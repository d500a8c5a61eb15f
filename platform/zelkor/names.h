// The descriptors that zelkor_open_sync handed out: the name each was opened under, kept for
// zelkor_remove_sync, which removes by name, and whether it has been written since.
//
// Entries are found by descriptor number, and a number means one file only within one
// descriptor table: a thread that has a table of its own (unshare(2) CLONE_FILES) can hold the
// same number open on another file, and its entry then replaces the other table's. So an entry
// that a removal will use carries the file it was opened on, and is handed out only for a
// descriptor that still has that file open; an entry of a descriptor opened to be written only
// saves a look at the descriptor, and a wrong one costs no more than that look.
#ifndef FILE_OPERATE_PLATFORM_ZELKOR_NAMES_H_
#define FILE_OPERATE_PLATFORM_ZELKOR_NAMES_H_

#include <sys/types.h>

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

// The file that a descriptor has open.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
};

// Records `path` as the name of `fd`, replacing an earlier entry of the same number. `file` is
// null for a descriptor opened to be written, and for one opened to be removed the file it
// opened.
void PutName(int fd, const char* path, const FileId* file);

// Marks the entry of `fd` as written and says whether it was at the start still: true the first
// time this is asked after the open. False, leaving `atStart` alone, when `fd` has no entry of a
// descriptor opened to be written.
bool MarkWritten(int fd, bool* atStart);

// Drops the entry of `fd` and hands its name to `path` (when not null). False when `fd` has no
// entry, or when its entry carries a file that `fd` does not have open (the entry of another
// descriptor table, which stays). Safe to call from any thread.
bool TakeName(int fd, std::string* path);

}  // namespace zelkor

#endif  // FILE_OPERATE_PLATFORM_ZELKOR_NAMES_H_
