// The descriptors that zelkor_open_sync handed out: the name each was opened under, kept for
// zelkor_remove_sync, which removes by name.
//
// A descriptor number names one file only within one descriptor table, and only until it is
// closed: a thread with a table of its own (unshare(2) CLONE_FILES) or a clone(2) child can hold
// the same number open on another file at the same time, and a number closed behind the
// library's back can be reused for anything. So every entry records the table it belongs to (the
// thread that opened it, in this process), and is handed out only to a caller in that table whose
// descriptor has the file open still that the entry was made for. Entries of other tables at the
// same number stay beside it, untouched. Safe to call from any thread; a fork(2) child finds the
// table consistent, whatever other threads were doing.
#ifndef FILE_OPERATE_PLATFORM_ZELKOR_NAMES_H_
#define FILE_OPERATE_PLATFORM_ZELKOR_NAMES_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace zelkor {

// The file that a descriptor has open.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;

  static FileId Of(const struct stat& st) { return FileId{st.st_dev, st.st_ino}; }
};

// Records `path` as the name of `fd`, which the calling thread has just opened, in place of
// whatever its table recorded for that number before. `file` is what `fd` has open, or null where
// that was not looked at (a descriptor opened to be written, whose removal is rare): such an entry
// is handed out only while `path` still names the file that the descriptor has open. False when no
// memory is to be had.
bool PutName(int fd, const char* path, const FileId* file);

// Drops the entry of `fd` in the caller's table and hands its name to `path`. False, dropping
// nothing, when the caller's table has no entry of `fd` for `file`.
bool TakeName(int fd, const FileId& file, std::string* path);

// Drops every entry that the caller's table has of `fd`, which is about to be closed.
void DropNames(int fd);

}  // namespace zelkor

#endif  // FILE_OPERATE_PLATFORM_ZELKOR_NAMES_H_
