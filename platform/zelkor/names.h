// The descriptors that zelkor_open_sync handed out: the name each was opened under, kept for
// zelkor_remove_sync, which removes by name.
//
// A descriptor number names one file only within one descriptor table, and only until it is
// closed: a thread with a table of its own (unshare(2) CLONE_FILES) or a clone(2) child can hold
// the same number open on another file at the same time, and a number closed behind the
// library's back can be reused for anything. So every entry records the table it belongs to (the
// thread that opened it, in this process) and is handed out only to a caller in that table;
// entries of other tables at the same number stay beside it, untouched. What the number has open
// is looked at once, when the entry is used: a removal takes the name only while it names the
// file that the caller's descriptor has open (zelkor.cpp), so a number reused for another file,
// whose name is gone or names something else, is never taken for the one opened.
//
// An entry whose opener has exited (or where kcmp(2) cannot tell the tables apart) is taken as an
// entry of the caller's table, whichever table that is: an open or close at its number drops it,
// and a removal there may take it (the check above still holds). So an entry of a table that no
// live thread holds goes with the next open or close at its number, in whichever table. (What
// this gives up: a descriptor opened by a thread that has exited since, in a table that another
// thread still holds apart from the caller's, loses its entry to an open or close at its number
// in another table; its removal then fails with -EBADF and leaves it open.)
//
// Safe to call from any thread; a fork(2) child finds the table consistent, whatever other
// threads were doing, and never takes an entry that it inherited for one of its own.
#ifndef FILE_OPERATE_PLATFORM_ZELKOR_NAMES_H_
#define FILE_OPERATE_PLATFORM_ZELKOR_NAMES_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace zelkor {

// The file that a descriptor or a name has open or names.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;

  static FileId Of(const struct stat& st) { return FileId{st.st_dev, st.st_ino}; }
  bool operator==(const FileId& other) const { return dev == other.dev && ino == other.ino; }
};

// Records `path` as the name of `fd`, which the calling thread has just opened, in place of
// whatever its table recorded for that number before. False when no memory is to be had.
bool PutName(int fd, const char* path);

// Takes the entry of `fd` out of the caller's table (its own, else one whose opener has gone) and
// hands its name to `path`. False, taking nothing, when the caller's table has no such entry.
// Allocates nothing.
bool TakeName(int fd, std::string* path) noexcept;

// Drops every entry that the caller's table has of `fd`, which is about to be closed.
void DropNames(int fd);

// The number of entries kept, in every table: what the bound above keeps small.
size_t NameCount();

}  // namespace zelkor

#endif  // FILE_OPERATE_PLATFORM_ZELKOR_NAMES_H_
