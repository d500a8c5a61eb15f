// This header declares FileOperate, the process-wide file-operation service of the camera stack:
// whole-file writes, appends, removals, existence and size queries, and directory chains.
//
// Results are status values: 0 or -1 for writes and removals, true or false for directory
// creation and the existence queries, 0 or an empty optional for the size queries; no errno
// reaches the caller. Each failure of an action is logged where it is found (LogSink.h), with
// the path, counts and return codes. Every operation acts for the calling thread, as its system
// calls would: in its cwd, under its root and umask, in its descriptor table.
//
// Thread safety: any number of threads may call at once. A call waits for another thread's
// call only where both submit to the same ring (docs/design.md says when); otherwise it waits
// for nothing but its own file system. Two writes to one path at once race at the file level.
//
// fork(2): a child never uses its parent's rings, whatever its pid and whenever it is made (a
// fork waits for a call that submits to a ring): its writes and removals log "uring init failed"
// and go through standard I/O. The parent's rings keep working.
//
// Descriptors: every descriptor of the service's is close-on-exec and 3 or above, also in a
// process that has closed its standard descriptors.
//
// The class is built without run-time type information (-fno-rtti): code that derives from it
// must be built with -fno-rtti too, or it will not link.
#ifndef FILE_OPERATE_FILE_OPERATE_H_
#define FILE_OPERATE_FILE_OPERATE_H_

// The class uses C++17 (std::optional): older C++ gets this one line, not the errors of
// <optional> and of every use of it below.
#if !defined(__cplusplus) || __cplusplus < 201703L
#error "libfile_operate needs C++17: compile with -std=c++17 or later"
#else

#include <liburing.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "file_operate/Export.h"

class FILE_OPERATE_EXPORT FileOperate {
 public:
  // The single instance. The first call builds it (concurrent first calls build it once) and
  // sets up its three rings; a ring that cannot be set up is logged ("init ring failed! ret:N")
  // and the instance then serves every write and removal through standard I/O. It lives until
  // the process exits or the library is unloaded.
  static FileOperate& GetInstance();

  // Leaves the rings up: they stay until the process ends.
  virtual ~FileOperate();

  // True if `path` exists (following symbolic links) and is a directory. Logs nothing.
  virtual bool DirectoryExists(const std::string& path);

  // Makes every missing directory before the last '/' of `path`, outermost first, with mode 0700
  // (the umask applies): "/a/b/c/" makes /a/b/c, "/a/b/f.raw" makes /a/b and never f.raw.
  // True if that directory existed already, was made by this call, or was made by someone else
  // meanwhile. False, with one ERROR line, if `path` has no '/' ("Invalid path: "), if a relative
  // chain runs out of '/' before an existing directory ("Invalid path: " with its first
  // component), if `path` is PATH_MAX bytes or longer ("Invalid path: ", before anything is
  // made), or if a mkdir fails ("Could not create directory " with that directory).
  // Directories made before a failure stay. Uses DirectoryExists and itself through dispatch.
  virtual bool CreateDirectories(const std::string& path);

  // True if stat(path) succeeds, whatever the file type (directories included). Logs nothing.
  virtual bool FileExists(const std::string& path);

  // The size of anything that is not a directory; 0 when stat fails or `path` is a directory.
  // Logs nothing.
  virtual size_t FileSize(const std::string& path);

  // The size field of the open file `fd`, whatever its type (an empty file gives a present 0);
  // empty, with an ERROR line, when fstat fails.
  virtual std::optional<int64_t> GetFileSize(int fd) const;

  // Writes `size` bytes to `path`, creating or truncating it. The ring path reads the bytes from
  // `bufferFd` (its first `size` bytes; the caller's offset of it neither matters nor moves); if
  // the rings are down, the open fails or the write comes up short, the whole buffer is written
  // again from `addr` through standard I/O. Both must describe the same bytes. Returns 0 or -1,
  // each failure with an ERROR line; size 0 fails ("size is 0") and touches nothing. Missing
  // directories are not made (see CreateDirectories). Nothing is undone after a failure.
  // Never waits for anything but the file system: a FIFO or socket at `path` is refused by both
  // paths at once, -1 with a line of each ("not a regular file or device" once a FIFO has a
  // reader), and a device such as /dev/null is written as a file is (one that takes only part of
  // a write may get the first part twice, once from each path). At the process's RLIMIT_FSIZE
  // the file holds the bytes below the limit and SIGXFSZ is raised, as write(2) raises it. No
  // page of the buffer is held by anything once the call returns, unless it is registered
  // (RegisterBuffer): the caller may fill it anew at once.
  virtual int WriteFile(const std::string& path, int bufferFd, unsigned char* addr, size_t size);

  // Removes `path` as remove(3) does (a final symbolic link itself; an empty directory too):
  // through the rings first, then through remove(3). Logs an INFO line at the start. A path that
  // stat cannot reach (missing, a dangling link) counts as removed: 0, with a WARN line.
  // Otherwise returns 0 or -1, each failure with an ERROR line: the ring path's, then, when
  // remove(3) fails too, "remove failed, errno = N (its text), file = ...". Uses FileExists
  // through dispatch.
  virtual int RemoveFile(const std::string& path);

  // Appends `size` bytes from `addr` to `path` (created if missing) through standard I/O.
  // `bufferFd` is ignored and the rings are never used. Returns 0 or -1, each failure with an
  // ERROR line; size 0 fails ("size is 0") and touches nothing. A FIFO or socket at `path` is
  // refused as by WriteFile. The stream is unbuffered, so each record goes to the O_APPEND
  // descriptor in one write(2) loop: records of concurrent appenders on a local file system stay
  // whole.
  virtual int WriteFileAppend(const std::string& path, int bufferFd, unsigned char* addr,
                              size_t size);

  // Whole-file write through the rings only: open "w", write from `bufferFd`, close, each on its
  // ring. Returns 0 if the written count reaches `size`, else -1, each failure with an ERROR line:
  // "uring init failed" (the rings are down or belong to another process), "size is too large
  // for ring write" (above 2147483647, refused before anything is opened), "zelkor_open_sync
  // failed", "zelkor_write_sync failed" (a short or failed write), and "zelkor_close_sync
  // failed", which after a complete write does not fail the call. `size` 0 opens, writes nothing
  // and closes.
  int WriteFileUring(const std::string& path, int bufferFd, size_t size);

  // Whole-file write through standard I/O only: opened as fopen "w" opens, but without waiting
  // (O_NONBLOCK) and close-on-exec, then streamed. Returns 0, or -1 with an ERROR line when
  // `addr` is null ("addr is null"), the open fails ("fopen failed"), `path` is a FIFO ("not a
  // regular file or device"), fwrite comes up short ("fwrite failed"), or fclose fails ("fclose
  // failed": the data may not have reached the file). `size` 0 creates or truncates the file.
  int WriteFileStdio(const std::string& path, unsigned char* addr, size_t size);

  // As WriteFileStdio, appending (as fopen "a" opens), with the same lines: `size` 0 creates a
  // missing file and leaves an existing one as it is.
  int WriteFileAppendStdio(const std::string& path, unsigned char* addr, size_t size);

  // Removal through the rings only: needs the rings up and a non-zero FileSize (dispatched); opens
  // the path on the open ring and removes the name it was opened under on the close ring.
  // Returns 0, or -1 with an ERROR line: "uring init failed", "file size is error" (an empty
  // file, a directory), "zelkor_open_sync failed" or "zelkor_remove_sync failed".
  int RemoveFileUring(const std::string& path);

  // remove(path): 0 or -1, nothing logged.
  int RemoveFileStdio(const std::string& path);

  // Registers the buffer behind `bufferFd` (a memfd, file or dma-buf that maps) for the ring
  // path's writes, as a pool that reuses its buffers registers each once: the buffer is mapped
  // read-only and its pages are held from now until UnregisterBuffer or the end of the process.
  // Each write of it then checks that `bufferFd` still names the registered file with at least
  // `size` bytes (one fstat) and writes from the kept mapping; a number closed and reused for
  // another buffer, or a buffer shrunk since, is written as an unregistered one. At most 64
  // buffers at once. Returns 0, or -1 with one ERROR line ("zelkor_register_buffer failed") when
  // the descriptor is not open, does not map (a pipe, a socket), holds no bytes or is registered
  // already, or when 64 buffers are registered (nothing changes). With a ring library that has no
  // registration, this and UnregisterBuffer return 0 and keep nothing: every write goes as an
  // unregistered one. Thread-safe; a fork(2) child inherits the registrations as its own.
  int RegisterBuffer(int bufferFd);

  // Unregisters `bufferFd` (call it before closing the descriptor): waits for the writes from its
  // mapping that have begun, then releases the mapping; later writes go as unregistered ones.
  // Returns 0, or -1 with one ERROR line ("zelkor_unregister_buffer failed") when `bufferFd` is
  // not registered.
  int UnregisterBuffer(int bufferFd);

  FileOperate(const FileOperate&) = delete;
  FileOperate& operator=(const FileOperate&) = delete;

 protected:
  // Sets up the three rings. Never fails towards the caller: a ring that cannot be set up is
  // logged, the others are torn down again, and the instance works through standard I/O.
  FileOperate();

 private:
  // Ring set-up; called once, by the constructor, before the instance is handed out.
  void Init();

  bool uringReady_;
  struct io_uring openRing_;
  struct io_uring closeRing_;
  struct io_uring writeRing_;
  std::mutex openMutex_;
  std::mutex closeMutex_;
  std::mutex writeMutex_;
};

#endif  // C++17
#endif  // FILE_OPERATE_FILE_OPERATE_H_
