#include "demo_burst.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "demo_check.h"
#include "demo_tally.h"
#include "failure_reason.h"
#include "file_operate/CameraDataPaths.h"
#include "file_operate/FileOperate.h"
#include "interruption.h"
#include "memfd_buffer.h"
#include "ring_submissions.h"

namespace {

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Frame 7 gives "burst_0007.raw". Numbers above 9999 simply get longer, and ten digits still fit
// the 32 bytes.
std::string FrameName(unsigned frame) {
  char name[32];
  std::snprintf(name, sizeof(name), "burst_%04u.raw", frame);
  return name;
}

// Runs `call` (one or more calls of the service) and adds its wall-clock time and the ring
// submissions that the kernel counted meanwhile to `row`.
template <typename Call>
auto Measure(Row* row, Call call) {
  // The ring counters are read before the clock starts and again after the time is added, so
  // reading them is not part of the measured time. Without a first reading, no submission count is
  // passed on.
  const std::optional<RingTails> tails = ReadRingTails();
  const Clock::time_point start = Clock::now();
  auto result = call();
  row->ms += MillisecondsSince(start);
  row->AddSubmitted(tails ? RingSubmissionsSince(*tails) : std::nullopt);
  return result;
}

class Burst {
 public:
  Burst(const DemoOptions& options, const std::string& root, const IvePaths& paths, BurstRows* rows,
        std::string* error)
      : options_(options),
        requestDir_(root + paths.requestPath),
        extraDir_(root + paths.extraPath),
        outputDir_(root + IPP_OUTPUT_PATH),
        metaPath_(extraDir_ + "burst.meta"),
        indexPath_(outputDir_ + "burst.index"),
        rows_(*rows),
        error_(*error) {}

  // Notes the directories of the three chains that are missing (the ones the burst makes);
  // false if one of the burst's files is there already.
  bool SurveyRoot();
  bool MakeDirectories();
  bool WriteFrames();
  bool CheckFiles();
  bool RemoveFrames();
  // Removes the burst's files that are left, then the directories it made, deepest first.
  void RemoveWhatItMade();

 private:
  // False, with error_ set, once a signal has asked the demo to stop.
  bool Stopped();
  bool WriteWhole(const std::string& path, const MemfdBuffer& buffer);
  // Registers the buffers of `pool` with the service (unless the options say not to), as a
  // camera registers its buffer queue; false, with error_ set, when one cannot be.
  bool RegisterPool(const std::vector<MemfdBuffer>& pool);
  void UnregisterPool(const std::vector<MemfdBuffer>& pool);
  bool AppendRecord(unsigned frame, size_t frameSize);
  bool Check(const std::string& path, size_t size, const Expected& expected);

  FileOperate& service_ = FileOperate::GetInstance();
  const DemoOptions& options_;
  const std::string requestDir_;
  const std::string extraDir_;
  const std::string outputDir_;
  // Built from the directories above. Members are initialized in the order of declaration, so
  // these two paths must stay below extraDir_ and outputDir_.
  const std::string metaPath_;
  const std::string indexPath_;
  BurstRows& rows_;
  std::string& error_;
  Progress progress_;
  // The zero point of the t_us field in the metadata records.
  const Clock::time_point start_ = Clock::now();
  std::string meta_;   // What the metadata file must hold.
  std::string index_;  // What the index file must hold.
  // Directories found missing by SurveyRoot, before anything was created; the cleanup tries to
  // remove these and no others.
  std::vector<std::string> madeDirectories_;
};

// Uses lstat, so a dangling symbolic link counts as present. Any failure of lstat counts as
// absent.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool Burst::SurveyRoot() {
  std::vector<std::string> files = {metaPath_, indexPath_};
  for (unsigned frame = 0; frame < options_.frames; ++frame) {
    files.push_back(requestDir_ + FrameName(frame));
  }
  for (const std::string& file : files) {
    if (Exists(file)) {
      error_ =
          Quoted(file) + " is there already (from a run with --keep?); the demo overwrites nothing";
      return false;
    }
  }
  for (const std::string* dir : {&requestDir_, &extraDir_, &outputDir_}) {
    for (size_t slash = dir->find('/', 1); slash != std::string::npos;
         slash = dir->find('/', slash + 1)) {
      const std::string prefix = dir->substr(0, slash);
      if (!Exists(prefix) && std::find(madeDirectories_.begin(), madeDirectories_.end(), prefix) ==
                                 madeDirectories_.end()) {
        madeDirectories_.push_back(prefix);
      }
    }
  }
  return true;
}

void Burst::RemoveWhatItMade() {
  ::unlink(metaPath_.c_str());
  ::unlink(indexPath_.c_str());
  // After a complete run the frames are gone already and these calls fail without effect; after an
  // early end they take whatever was written. The survey found none of these names in use, so the
  // files are the burst's own.
  for (unsigned frame = 0; frame < options_.frames; ++frame) {
    ::unlink((requestDir_ + FrameName(frame)).c_str());
  }
  // A directory's path is longer than its parent's: the longest go first.
  std::sort(madeDirectories_.begin(), madeDirectories_.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& dir : madeDirectories_) {
    ::rmdir(dir.c_str());  // Fails, and keeps it, if something else was put there meanwhile.
  }
}

// Polled between units of work rather than inside them, so a signal takes effect once the current
// directory, frame or check is finished.
bool Burst::Stopped() {
  if (InterruptingSignal() == 0) {
    return false;
  }
  error_ = std::string("stopped by ") + SignalName(InterruptingSignal());
  return true;
}

bool Burst::MakeDirectories() {
  for (const std::string* dir : {&requestDir_, &extraDir_, &outputDir_}) {
    ++rows_.mkdir.calls;
    // A new recorder for each directory, so that the reason comes from the lines of this call
    // alone.
    const FailureLineRecorder errors;
    if (!Measure(&rows_.mkdir, [&] { return service_.CreateDirectories(*dir); })) {
      std::string directory;
      const std::string reason = MkdirFailureReason(*dir, errors.Lines(), &directory);
      error_ = "cannot create directory " + Quoted(directory) + ": " + reason;
      return false;
    }
    // In this row the files column counts directories.
    ++rows_.mkdir.files;
    if (Stopped()) {
      return false;
    }
  }
  return true;
}

// The bookkeeping of one whole-file write: its time, size and the back-end that served it.
bool Burst::WriteWhole(const std::string& path, const MemfdBuffer& buffer) {
  Row& row = rows_.write;
  // The service's return value does not tell which back-end wrote the file, so the count of logged
  // fallbacks is compared around the call: 3 before and 4 after means standard I/O, 3 and 3 the
  // ring path.
  const unsigned fallbacksBefore = CountedLines().writeFallbacks;
  ++row.calls;
  const FailureLineRecorder errors;
  const int ret = Measure(
      &row, [&] { return service_.WriteFile(path, buffer.fd(), buffer.addr(), buffer.size()); });
  if (ret != 0) {
    error_ = CannotWrite("write", path) + ": " + WriteFailureReason(path, errors.Lines());
    return false;
  }
  ++row.files;
  row.bytes += buffer.size();
  ++*(CountedLines().writeFallbacks != fallbacksBefore ? row.stdio : row.ringPath);
  return true;
}

// The longest metadata record.
constexpr size_t kRecordBytes = 160;

// One metadata record for `frame`, appended through standard I/O (no descriptor needed).
bool Burst::AppendRecord(unsigned frame, size_t frameSize) {
  char record[kRecordBytes];
  const long long microseconds =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_).count();
  const int len = std::snprintf(
      record, sizeof(record), "frame=%04u file=%s bytes=%zu word0=0x%016" PRIx64 " t_us=%010lld\n",
      frame, FrameName(frame).c_str(), frameSize, PatternWord(frame, 0), microseconds);
  const auto size = static_cast<size_t>(len);
  Row& row = rows_.append;
  ++row.calls;
  const FailureLineRecorder errors;
  const int ret = Measure(&row, [&] {
    return service_.WriteFileAppend(metaPath_, -1, reinterpret_cast<unsigned char*>(record), size);
  });
  if (ret != 0) {
    error_ =
        CannotWrite("append", metaPath_) + ": " + WriteFailureReason(metaPath_, errors.Lines());
    return false;
  }
  row.files = 1;
  row.bytes += size;
  ++*row.stdio;
  meta_.append(record, size);
  return true;
}

bool Burst::RegisterPool(const std::vector<MemfdBuffer>& pool) {
  if (options_.unregistered) {
    return true;
  }
  Row& row = rows_.registration;
  for (const MemfdBuffer& buffer : pool) {
    ++row.calls;
    if (Measure(&row, [&] { return service_.RegisterBuffer(buffer.fd()); }) != 0) {
      error_ = "cannot register the frame buffers with the service (see the log above)";
      return false;
    }
    ++row.files;
  }
  return true;
}

void Burst::UnregisterPool(const std::vector<MemfdBuffer>& pool) {
  Row& row = rows_.registration;
  for (unsigned i = 0; i < row.files; ++i) {
    ++row.calls;
    Measure(&row, [&] { return service_.UnregisterBuffer(pool[i].fd()); });
  }
}

bool Burst::WriteFrames() {
  rows_.write.ringPath = 0;
  rows_.write.stdio = 0;
  rows_.append.stdio = 0;
  // A small pool of camera buffers, reused round-robin as a camera's buffer queue is.
  std::vector<MemfdBuffer> pool(std::min(options_.frames, 4U));
  for (MemfdBuffer& buffer : pool) {
    if (!buffer.Allocate(options_.frameSize, &error_)) {
      return false;
    }
  }
  // Registered once for the whole burst, unregistered when the pool goes, on every way out.
  struct Registration {
    Burst& burst;
    const std::vector<MemfdBuffer>& pool;
    ~Registration() { burst.UnregisterPool(pool); }
  } registration{*this, pool};
  if (!RegisterPool(pool)) {
    return false;
  }
  for (unsigned frame = 0; frame < options_.frames; ++frame) {
    MemfdBuffer& buffer = pool[frame % pool.size()];
    FillPattern(frame, 0, buffer.addr(), buffer.size());
    if (!WriteWhole(requestDir_ + FrameName(frame), buffer) ||
        !AppendRecord(frame, buffer.size()) || Stopped()) {
      return false;
    }
    index_ += FrameName(frame) + " " + std::to_string(buffer.size()) + "\n";
    progress_.Show("write", frame + 1, options_.frames);
  }
  progress_.Done();
  // The burst's output: an index of its frames, written as a whole file like a frame.
  MemfdBuffer indexBuffer;
  if (!indexBuffer.Allocate(index_.size(), &error_)) {
    return false;
  }
  std::copy(index_.begin(), index_.end(), indexBuffer.addr());
  return WriteWhole(indexPath_, indexBuffer);
}

// One file checked through FileSize and GetFileSize, then byte for byte.
bool Burst::Check(const std::string& path, size_t size, const Expected& expected) {
  Row& row = rows_.check;
  // CheckFile is measured as a whole, so the row's time includes comparing the bytes as well as
  // the two size calls.
  row.calls += 2;
  if (!Measure(&row,
               [&] { return CheckFile(service_, path, size, expected, &row.bytes, &error_); })) {
    return false;
  }
  ++row.files;
  return true;
}

bool Burst::CheckFiles() {
  for (unsigned frame = 0; frame < options_.frames; ++frame) {
    // The expected bytes are derived from the frame number, because the pool's buffers have been
    // overwritten by later frames.
    if (!Check(requestDir_ + FrameName(frame), options_.frameSize, ExpectFrame(frame)) ||
        Stopped()) {
      return false;
    }
    progress_.Show("check", frame + 1, options_.frames);
  }
  progress_.Done();
  return Check(metaPath_, meta_.size(), ExpectString(meta_)) &&
         Check(indexPath_, index_.size(), ExpectString(index_));
}

// Removes the frames only. The metadata and index files stay for RemoveWhatItMade, or for good
// with --keep.
bool Burst::RemoveFrames() {
  Row& row = rows_.remove;
  row.ringPath = 0;
  row.stdio = 0;
  for (unsigned frame = 0; frame < options_.frames; ++frame) {
    const std::string path = requestDir_ + FrameName(frame);
    const unsigned fallbacksBefore = CountedLines().removeFallbacks;
    ++row.calls;
    const FailureLineRecorder errors;
    if (Measure(&row, [&] { return service_.RemoveFile(path); }) != 0) {
      error_ = "cannot remove " + Quoted(path) + ": " + RemoveFailureReason(errors.Lines());
      return false;
    }
    // A return of 0 does not prove that the file is gone, so the log lines and then FileExists are
    // consulted. This happens outside Measure and adds nothing to the row's calls or time.
    if (const std::string left = LeftInPlaceReason(path, errors.Lines());
        !left.empty() || service_.FileExists(path)) {
      error_ = "cannot remove " + Quoted(path) + ": " + (left.empty() ? "it is still there" : left);
      return false;
    }
    ++row.files;
    // Decided as in WriteWhole, by whether the count of removal fallbacks changed during the call.
    ++*(CountedLines().removeFallbacks != fallbacksBefore ? row.stdio : row.ringPath);
    progress_.Show("remove", frame + 1, options_.frames);
    if (Stopped()) {
      return false;
    }
  }
  progress_.Done();
  return true;
}

}  // namespace

bool PlayBurst(const DemoOptions& options, const std::string& root, BurstRows* rows,
               std::string* error) {
  const auto entry = IVE_PATH_MAP.find(options.requestType);
  if (entry == IVE_PATH_MAP.end()) {
    *error = "no directories for request type " + std::to_string(options.requestType);
    return false;
  }
  Burst burst(options, root, entry->second, rows, error);
  // Returns without the cleanup: a file that was there before belongs to someone else, and
  // RemoveWhatItMade would delete it.
  if (!burst.SurveyRoot()) {
    return false;
  }
  const bool ok =
      burst.MakeDirectories() && burst.WriteFrames() && burst.CheckFiles() && burst.RemoveFrames();
  // Runs after a failure or a signal too. It leaves the error string alone, so the caller still
  // gets the reason of the step that failed.
  if (!options.keep) {
    burst.RemoveWhatItMade();
  }
  return ok;
}

std::vector<BurstFiles> BurstFootprint(const DemoOptions& options, const std::string& root) {
  const auto entry = IVE_PATH_MAP.find(options.requestType);
  if (entry == IVE_PATH_MAP.end()) {
    return {};
  }
  // An index line: the longest frame name, a space, the size, a newline.
  const uint64_t indexLine =
      FrameName(options.frames - 1).size() + std::to_string(options.frameSize).size() + 2;
  return {
      {root + entry->second.requestPath, options.frames, options.frameSize},
      {root + entry->second.extraPath, 1, uint64_t{options.frames} * kRecordBytes},
      {root + IPP_OUTPUT_PATH, 1, uint64_t{options.frames} * indexLine},
  };
}
