// The demo's frame: a fresh root, the tallying sink, the burst, and the table and summary.
#include "demo.h"

#include <ftw.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "demo_burst.h"
#include "demo_report.h"
#include "demo_tally.h"
#include "failure_reason.h"
#include "interruption.h"
#include "standard_streams.h"

namespace {

const char* TypeName(IVEReqType type) {
  switch (type) {
    case IVE_REQ_PP:
      return "IVE_REQ_PP";
    case IVE_REQ_IPP:
      return "IVE_REQ_IPP";
  }
  return "?";
}

std::string FreshDirectory(std::string* error) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp");
  while (pattern.size() > 1 && pattern.back() == '/') {
    pattern.pop_back();
  }
  pattern += "/fileop-demo-XXXXXX";
  if (::mkdtemp(&pattern[0]) == nullptr) {
    *error = "mkdtemp " + pattern + ": " + std::strerror(errno);
    return {};
  }
  return pattern;
}

void RemoveTree(const std::string& dir) {
  ::nftw(
      dir.c_str(),
      [](const char* path, const struct stat* /*st*/, int /*flag*/, struct FTW* /*ftw*/) {
        ::remove(path);
        return 0;
      },
      16, FTW_DEPTH | FTW_PHYS);
}

// The directory that `path` is in ("." for a name without '/').
std::string Parent(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// `path` without its trailing '/' (but "/").
std::string WithoutSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  return path;
}

// The nearest directory at or above `path` that exists, and *missing set to the directories
// between it and `path` (`path` included) that do not; empty when a look fails for another
// reason than a missing name.
std::string NearestExisting(const std::string& path, std::vector<std::string>* missing) {
  std::string at = WithoutSlash(path);
  struct stat st {};
  while (::stat(at.c_str(), &st) != 0) {
    if (errno != ENOENT || at == "/" || at == ".") {
      return {};
    }
    missing->push_back(at);
    at = Parent(at);
  }
  return at;
}

// The kernel's file systems, which hold no files of a program: a burst under one of them could
// only fail.
const char* KernelFileSystem(const std::string& directory) {
  struct statfs fs {};
  if (::statfs(directory.c_str(), &fs) != 0) {
    return nullptr;
  }
  switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC:
      return "proc";
    case SYSFS_MAGIC:
      return "sysfs";
    case CGROUP_SUPER_MAGIC:
      return "cgroup";
    case CGROUP2_SUPER_MAGIC:
      return "cgroup2";
    case DEVPTS_SUPER_MAGIC:
      return "devpts";
    case DEBUGFS_MAGIC:
      return "debugfs";
    case TRACEFS_MAGIC:
      return "tracefs";
    case SECURITYFS_MAGIC:
      return "securityfs";
    default:
      return nullptr;
  }
}

// Why `root`, given with --root, cannot hold the burst; empty when it can. A missing absolute
// root is made (and removed again); a relative chain, the service makes only from an existing
// directory.
std::string RootProblem(const std::string& root) {
  if (root.empty()) {
    return std::strerror(ENOENT);
  }
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return std::strerror(errno);
    }
    if (root[0] != '/') {
      return std::string(std::strerror(ENOENT)) +
             " (a relative root must exist: the service makes a relative chain only from an "
             "existing directory)";
    }
  } else if (!S_ISDIR(st.st_mode)) {
    return std::strerror(ENOTDIR);
  }
  std::vector<std::string> missing;
  const std::string existing = NearestExisting(root, &missing);
  if (existing.empty()) {
    return {};  // The burst finds out why.
  }
  if (const char* kernel = KernelFileSystem(existing); kernel != nullptr) {
    return std::string("it is on the kernel's ") + kernel +
           " file system, where no files can be made";
  }
  struct statvfs vfs {};
  if (::statvfs(existing.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0) {
    return std::strerror(EROFS);
  }
  return {};
}

// The space that one file system lends the burst.
struct Space {
  std::string directory;  // The nearest existing directory of the first burst directory there.
  uint64_t needed = 0;
  uint64_t available = 0;
  bool figures = false;  // Whether the file system gives figures at all.
};

// Why the file systems under `root` cannot hold the burst of `options`, with the figures; empty
// when they can, or when a file system gives no figures (a tmpfs without a size). Each file
// takes whole blocks, each directory that the burst makes one block, on the file system of the
// nearest directory that exists; the space available is what statvfs gives a user who is not
// root (f_bavail), as df shows it.
std::string SpaceProblem(const DemoOptions& options, const std::string& root) {
  std::map<dev_t, Space> spaces;
  std::set<std::string> made;  // Directories that the burst makes, counted once.
  for (const BurstFiles& files : BurstFootprint(options, root)) {
    std::vector<std::string> missing;
    const std::string existing = NearestExisting(files.directory, &missing);
    struct stat st {};
    struct statvfs vfs {};
    if (existing.empty() || ::stat(existing.c_str(), &st) != 0 ||
        ::statvfs(existing.c_str(), &vfs) != 0) {
      continue;  // Not to be looked at: the burst finds out why.
    }
    const uint64_t block = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    Space& space = spaces[st.st_dev];
    if (space.directory.empty()) {
      space.directory = existing;
      space.available = static_cast<uint64_t>(vfs.f_bavail) * block;
      space.figures = vfs.f_blocks != 0 && block != 0;
    }
    if (!space.figures) {
      continue;
    }
    space.needed += files.count * ((files.bytes + block - 1) / block * block);
    for (const std::string& dir : missing) {
      if (made.insert(dir).second) {
        space.needed += block;
      }
    }
  }
  for (const auto& [device, space] : spaces) {
    if (space.figures && space.needed > space.available) {
      return "not enough space for the burst: it needs " + std::to_string(space.needed) +
             " bytes on the file system of " + Quoted(space.directory) + ", which has " +
             std::to_string(space.available) + " available";
    }
  }
  return {};
}

double MegabytesPerSecond(const Row& row) {
  return row.ms > 0 ? static_cast<double>(row.bytes) / 1e3 / row.ms : 0.0;
}

// The whole burst as one row: every call, file and byte, over the wall time of the run.
Row Total(const BurstRows& rows, unsigned frames, double wallMs) {
  Row total("burst");
  for (const Row* r :
       {&rows.mkdir, &rows.registration, &rows.write, &rows.append, &rows.check, &rows.remove}) {
    total.calls += r->calls;
    total.AddSubmitted(r->submitted);
  }
  total.files = frames + 2;
  total.bytes = rows.write.bytes + rows.append.bytes;
  total.ms = wallMs;
  return total;
}

void PrintSummary(const BurstRows& rows, const Row& total, bool verbose) {
  const Row& writes = rows.write;
  Print("\nwritten: %u files, %" PRIu64 " bytes in %.1f ms of WriteFile (%.1f MB/s)\n",
        writes.files, writes.bytes, writes.ms, MegabytesPerSecond(writes));
  Print(
      "served: WriteFile ring path %u, stdio %u; WriteFileAppend stdio %u; RemoveFile ring path "
      "%u, remove(3) %u\n",
      *writes.ringPath, *writes.stdio, *rows.append.stdio, *rows.remove.ringPath,
      *rows.remove.stdio);
  if (total.submitted) {
    Print("submitted: %" PRIu64 " io_uring entries on the process's rings (the kernel's count)\n",
          *total.submitted);
  }
  if (*writes.ringPath == 0) {
    Print("The rings are down here (see the log above): standard I/O served every write.\n");
  }
  const LogTally lines = CountedLines();
  Print("log: %u INFO%s, %u WARN, %u ERROR lines\n", lines.info,
        verbose ? "" : " (not shown; --verbose shows them)", lines.warn, lines.error);
}

// The line and the exit status of a demo that a signal stopped.
int StoppedBy(int signal, const DemoOptions& options) {
  PrintFailure("demo", std::string("stopped by ") + SignalName(signal) + "; what it made is " +
                           (options.keep ? "kept" : "removed"));
  return 128 + signal;
}

// The root of the burst, without a trailing '/' (empty: the device's own directories): the one
// given, or a fresh directory. False, with *error set, where there is none to be had.
bool ChooseRoot(const DemoOptions& options, std::string* root, std::string* error) {
  if (options.root) {
    if (const std::string problem = RootProblem(*options.root); !problem.empty()) {
      *error = "cannot use --root " + Quoted(*options.root) + ": " + problem;
      return false;
    }
    *root = *options.root;
  } else if ((*root = FreshDirectory(error)).empty()) {
    return false;
  }
  while (!root->empty() && root->back() == '/') {
    root->pop_back();  // The published directories are absolute: "/" + "/data/..." would double.
  }
  return true;
}

}  // namespace

int RunDemo(const DemoOptions& options) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // Keep our lines in order with the log's.
  const InterruptionScope interruption;
  const bool freshRoot = !options.root;
  std::string root;
  std::string error;
  if (!ChooseRoot(options, &root, &error)) {
    PrintFailure("demo", error);
    return 1;
  }
  // Refused before anything is written: a burst that cannot fit would fill the file system.
  if (const std::string problem = SpaceProblem(options, root); !problem.empty()) {
    if (freshRoot) {
      RemoveTree(root);
    }
    PrintFailure("demo", problem);
    return 1;
  }
  Print("fileop demo: a burst of %u frames of %zu bytes, request type %s\n", options.frames,
        options.frameSize, TypeName(options.requestType));
  Print("root: %s%s\n", Shown(root.empty() ? "/" : root).c_str(),
        freshRoot
            ? (options.keep ? " (fresh, kept)" : " (fresh, removed at the end; --keep keeps it)")
            : (options.keep ? " (what the demo makes here is kept)"
                            : " (what the demo makes here is removed at the end)"));

  BurstRows rows;
  bool ok = false;
  double wallMs = 0;
  {
    const TallySinkScope sink(options.verbose);
    const auto start = std::chrono::steady_clock::now();
    ok = PlayBurst(options, root, &rows, &error);
    wallMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  if (freshRoot && !options.keep) {
    RemoveTree(root);
  }
  if (InterruptingSignal() != 0) {
    return StoppedBy(InterruptingSignal(), options);
  }
  if (!ok) {
    PrintFailure("demo", error);
    return 1;
  }
  const Row total = Total(rows, options.frames, wallMs);
  Print("\n");
  PrintTable({rows.mkdir, rows.registration, rows.write, rows.append, rows.check, rows.remove},
             total);
  PrintSummary(rows, total, options.verbose);
  Print("demo: every file written, checked and the frames removed\n");
  // A signal that came after the cleanup still ends the run as stopped.
  return InterruptingSignal() != 0 ? StoppedBy(InterruptingSignal(), options) : 0;
}
