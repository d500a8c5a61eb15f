// FileOperate: the process-wide file-operation service of the camera stack.
//
// Whole-file writes and removals go first through the ring path: the ring file-I/O library,
// handed one of the three io_uring rings that the service owns for each step. Whether a step is
// submitted to that ring or made as the plain system call is chosen by the ring library's route
// table: the default build makes every step as the system call (it measured faster), a build
// with FILE_OPERATE_RING_STEPS=ON submits every open, write, close and removal to the rings
// (see docs/design.md). They fall back to standard I/O (fopen/fwrite/fclose) and remove(3) when
// that path is unavailable or fails. Appends always use standard I/O.
//
// Results are plain status values: 0 or -1 for writes and removals, true or false for directory
// creation and the existence queries, 0 or an empty optional for the size queries. No errno
// reaches the caller; every failure of an action is logged where it is found (domain 0xD002BA6,
// tag "TAVIK_PLATFORM"), with the path, counts and return codes.
//
// Thread safety: every operation may be called from any number of threads at once. Each ring is
// used under its own mutex, held for one ring call (and the line that reports its failure) and
// never together with another. Standard I/O paths and queries take no lock. Nothing locks the
// files themselves: two writes to one path at once race at the file level.
//
// Destinations that are not regular files, on both back-ends alike: every open is made without
// waiting and then looks at what it opened. A FIFO without a reader (or a socket) fails the open
// at once: "zelkor_open_sync failed, fd = -6" (-ENXIO), then "fopen failed". A FIFO with a
// reader is refused: "zelkor_open_sync failed, fd = -29" (-ESPIPE), then "not a regular file or
// device". Either way WriteFile returns -1 with both lines, without a byte written and without
// waiting for anyone; a FIFO's reader sees the end of the stream. Appends are refused the same
// way. A device such as /dev/null is written as a file is; nothing holds the buffer's pages once
// the call returns. Opened non-blocking, a device takes what it can take now. (A device that
// takes only part of a write, such as a terminal whose reader is behind, makes the ring write
// short, and WriteFile then writes the whole buffer again through standard I/O: such a device
// may get the first part twice.)
//
// Descriptors: every descriptor of the service's (its rings, what its calls open, the pipe
// pairs that its ring library keeps) is close-on-exec and 3 or above, even when the host has
// closed its standard descriptors: no line that another thread writes to descriptor 2 lands in
// a file. (Only the first time the host is found without one: a write of its to that descriptor
// already under way at that instant may still get through.)
//
// fork(2): the rings belong to the process that set them up. A child forked at any moment (even
// while another thread is inside a ring call: the fork waits for that call) never uses them; its
// ring paths report "uring init failed" and its writes and removals go through standard I/O.
// The parent's rings keep working.
//
// The class is built without run-time type information (-fno-rtti): code that derives from it
// must be built with -fno-rtti too, or it will not link.
#ifndef FILE_OPERATE_FILE_OPERATE_H_
#define FILE_OPERATE_FILE_OPERATE_H_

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
  // sets up its rings; it lives until the process exits or the library is unloaded.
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
  // again from `addr` through standard I/O. Both must describe the same bytes. Returns 0 or -1;
  // size 0 fails ("size is 0") and touches nothing. Missing directories are not made (see
  // CreateDirectories). Nothing is undone after a failure. A FIFO or socket at `path` is refused
  // by both paths (see above). No page of the buffer is held by anything once the call returns:
  // the caller may fill it anew at once.
  virtual int WriteFile(const std::string& path, int bufferFd, unsigned char* addr, size_t size);

  // Removes the file `path`: through the rings first, then through remove(3). Logs an INFO line
  // at the start. A path that stat cannot reach (missing, a dangling link) counts as removed: 0,
  // with a WARN line. Otherwise returns 0 or -1; -1 when remove(3) fails too, with an ERROR line
  // that gives its errno and the errno's text ("remove failed, errno = 39 (Directory not
  // empty), file = ..."), after the ring path's. Uses FileExists through dispatch.
  virtual int RemoveFile(const std::string& path);

  // Appends `size` bytes from `addr` to `path` (created if missing) through standard I/O.
  // `bufferFd` is ignored and the rings are never used. Returns 0 or -1; size 0 fails
  // ("size is 0") and touches nothing. The stream is unbuffered, so each record goes to the
  // O_APPEND descriptor in one write(2) loop: records of concurrent appenders on a local file
  // system stay whole.
  virtual int WriteFileAppend(const std::string& path, int bufferFd, unsigned char* addr,
                              size_t size);

  // Whole-file write through the rings only: open "w", write from `bufferFd`, close. Returns 0 if
  // the written count reaches `size`, else -1, each failure with an ERROR line ("uring init
  // failed" when the rings are down). Sizes above 2147483647 are refused before anything is
  // opened. A failed close after a complete write is logged and does not fail the call. `size`
  // itself is not tested: 0 opens, writes nothing and closes.
  int WriteFileUring(const std::string& path, int bufferFd, size_t size);

  // Whole-file write through standard I/O only: opened as fopen "w" opens, but without waiting
  // (O_NONBLOCK) and close-on-exec, then streamed. Returns 0, or -1 with an ERROR line when
  // `addr` is null, the open fails ("fopen failed"), `path` is a FIFO ("not a regular file or
  // device"), fwrite comes up short, or fclose fails (the data may not have reached the
  // file). `size` 0 creates or truncates the file.
  int WriteFileStdio(const std::string& path, unsigned char* addr, size_t size);

  // As WriteFileStdio, appending (as fopen "a" opens), with the same lines: `size` 0 creates a
  // missing file and leaves an existing one as it is.
  int WriteFileAppendStdio(const std::string& path, unsigned char* addr, size_t size);

  // Removal through the rings only: needs the rings up and a non-zero FileSize (dispatched);
  // opens "r" and removes by descriptor. Returns 0, or -1 with an ERROR line.
  int RemoveFileUring(const std::string& path);

  // remove(path): 0 or -1, nothing logged.
  int RemoveFileStdio(const std::string& path);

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

#endif  // FILE_OPERATE_FILE_OPERATE_H_
