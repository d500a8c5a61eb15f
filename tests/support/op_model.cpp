/*
 * Turns bytes into steps, then runs each one on the real service and on a map of expected nodes.
 * Run calls the service with a log sink that gathers its lines, works out the result and lines the
 * model expects, and returns a text when they differ. The model's operations all find their node
 * through Resolve, and their errors are plain errno values. nodes_ carries over from step to step,
 * so what a step should do depends on the steps before it, and CheckTree can compare the whole map
 * with the disk between steps.
 */
#include "op_model.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <utility>

#include "capture_log.h"
#include "file_operate/FileOperate.h"
#include "log/file_op_log.h"
#include "scratch_dir.h"

namespace {

// The sink is a plain function with no object to write to, so Run points this at its local list
// for the length of one step.
std::vector<std::string>* g_lines = nullptr;

void CollectingSink(int /*type*/, int level, uint32_t /*domain*/, const char* /*tag*/,
                    const char* line) {
  if (g_lines != nullptr) {
    g_lines->push_back(DescribeRecord(level, line));
  }
}

// Every name is one character and none holds a '/', so map keys split back into components without
// ambiguity.
const char* const kComponents[] = {"a", "b", "c"};
// Indexed by OpStep::buffer. Size 0 reaches the refusal branch for empty writes in Run.
const size_t kBufferSizes[] = {0, 1, 7, 5000};

// Drops empty pieces, so doubled, leading and trailing slashes vanish: "/a//b/" gives "a" and "b".
std::vector<std::string> Split(const std::string& rest) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at < rest.size()) {
    const size_t slash = rest.find('/', at);
    const size_t end = slash == std::string::npos ? rest.size() : slash;
    if (end > at) {
      parts.push_back(rest.substr(at, end - at));
    }
    at = end + 1;
  }
  return parts;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) {
    out += "\n    " + l;
  }
  return out.empty() ? "\n    (none)" : out;
}

// Run also builds expected log lines from these names, so they must match the service's own log
// text, not just read well.
const char* KindName(OpKind kind) {
  switch (kind) {
    case OpKind::kCreateDirectories:
      return "CreateDirectories";
    case OpKind::kWriteFile:
      return "WriteFile";
    case OpKind::kWriteFileAppend:
      return "WriteFileAppend";
    case OpKind::kRemoveFile:
      return "RemoveFile";
    case OpKind::kFileExists:
      return "FileExists";
    case OpKind::kDirectoryExists:
      return "DirectoryExists";
    case OpKind::kFileSize:
      return "FileSize";
  }
  return "?";
}

}  // namespace

// Takes five to seven bytes, in a fixed order: kind, component count, one per component, tail,
// buffer. For example 1, 1, 0, 1, 4, 2 gives WriteFile on "a//b/" with buffer 2. Reordering the
// reads changes what every saved byte stream means.
OpStep DecodeStep(const std::function<uint8_t()>& next) {
  OpStep step{};
  // The 7 is the number of OpKind values; a new kind is never drawn until it is raised.
  step.kind = static_cast<OpKind>(next() % 7);
  const int components = 1 + next() % 3;
  for (int i = 0; i < components; ++i) {
    const uint8_t b = next();
    if (i > 0) {
      // Bits 4 and 5 pick the separator, so a quarter of the byte values double the slash.
      step.rel += (b & 0x30) == 0 ? "//" : "/";
    }
    step.rel += kComponents[b % 3];
  }
  const uint8_t tail = next();
  if (tail % 4 == 0) {
    step.rel += tail % 8 == 0 ? "//" : "/";
  }
  // Drawn for every kind, even those that write nothing, because Run indexes its buffers before it
  // looks at the kind.
  step.buffer = next() % static_cast<int>(std::size(kBufferSizes));
  return step;
}

std::string DescribeStep(const OpStep& step) {
  std::string text = std::string(KindName(step.kind)) + " " + step.rel;
  if (step.kind == OpKind::kWriteFile || step.kind == OpKind::kWriteFileAppend) {
    text += " buffer of " + std::to_string(kBufferSizes[step.buffer]) + " bytes";
  }
  return text;
}

// Keeps each buffer twice, in memory and in a memfd with the same bytes, since the write calls
// take both. The expected content is then the same whichever one is read.
OpModel::OpModel(std::string root) : root_(std::move(root)) {
  for (size_t i = 0; i < std::size(kBufferSizes); ++i) {
    std::string bytes(kBufferSizes[i], '\0');
    for (size_t j = 0; j < bytes.size(); ++j) {
      // The first letter moves by 5 per buffer, so buffer 1 is "F" and buffer 2 is "KLMNOPQ";
      // appended pieces can be told apart in a file.
      bytes[j] = static_cast<char>('A' + (i * 5 + j) % 26);
    }
    buffers_.push_back(bytes);
    bufferFds_.push_back(MakeMemfd(bytes));
  }
}

OpModel::~OpModel() {
  for (const int fd : bufferFds_) {
    ::close(fd);
  }
}

// `full` must begin with root_, which is cut off unchecked. With "/a//b/" after the root, "a" is
// looked up as an ancestor, the key becomes "a/b" and trailing is true. A missing last component
// is no error here: node stays null and each caller decides.
OpModel::Where OpModel::Resolve(const std::string& full) const {
  Where w;
  const std::string rest = full.substr(root_.size());
  const std::vector<std::string> parts = Split(rest);
  w.trailing = !rest.empty() && rest.back() == '/';
  if (parts.empty()) {
    w.root = true;
    return w;
  }
  std::string key;
  // Only the ancestors are checked, outermost first, so the first bad one decides the error: with
  // a file at "a", "a/b/c" gives ENOTDIR.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    key += (i > 0 ? "/" : "") + parts[i];
    auto it = nodes_.find(key);
    if (it == nodes_.end()) {
      w.err = ENOENT;
      return w;
    }
    if (!it->second.dir) {
      w.err = ENOTDIR;
      return w;
    }
  }
  w.key = key + (key.empty() ? "" : "/") + parts.back();
  auto it = nodes_.find(w.key);
  // A std::map entry keeps its address while others come and go, so this pointer holds until the
  // entry itself is erased.
  w.node = it == nodes_.end() ? nullptr : &it->second;
  return w;
}

// Returns 0 or an errno value; `*node` is set only on 0.
int OpModel::Stat(const std::string& full, const Node** node) const {
  static const Node kRoot{true, ""};
  const Where w = Resolve(full);
  if (w.root) {
    *node = &kRoot;
    return 0;
  }
  if (w.err != 0) return w.err;
  if (w.node == nullptr) return ENOENT;
  // A trailing '/' demands a directory, so "a/" fails when "a" is a file.
  if (w.trailing && !w.node->dir) return ENOTDIR;
  *node = w.node;
  return 0;
}

int OpModel::Mkdir(const std::string& full) {
  const Where w = Resolve(full);
  // An existing file gives EEXIST just as a directory does, which is why ModelCreateDirectories
  // checks the type afterwards.
  if (w.root || w.node != nullptr) return EEXIST;
  if (w.err != 0) return w.err;
  nodes_[w.key] = Node{true, ""};
  return 0;
}

// open(2) with O_WRONLY | O_CREAT and O_TRUNC or O_APPEND.
int OpModel::OpenForWrite(const std::string& full, bool truncate) {
  const Where w = Resolve(full);
  if (w.root) return EISDIR;
  if (w.err != 0) return w.err;
  // With O_CREAT, a trailing '/' is refused as a directory whatever the name is.
  if (w.trailing || (w.node != nullptr && w.node->dir)) return EISDIR;
  if (w.node == nullptr) {
    nodes_[w.key] = Node{false, ""};
    return 0;
  }
  // An append keeps the old content; in both modes Run adds the new bytes afterwards.
  if (truncate) nodes_[w.key].content.clear();
  return 0;
}

bool OpModel::HasChildren(const std::string& key) const {
  // Keys are sorted, so if "a" has children, the first key after "a/" is one of them. One lookup
  // and a prefix check are enough.
  auto it = nodes_.upper_bound(key + "/");
  return it != nodes_.end() && it->first.compare(0, key.size() + 1, key + "/") == 0;
}

bool OpModel::ModelDirectoryExists(const std::string& full) const {
  const Node* node = nullptr;
  return Stat(full, &node) == 0 && node->dir;
}

// What CreateDirectories must do: make every missing directory before the last '/', outermost
// first, one level per '/'; a directory that exists when its mkdir runs is fine.
bool OpModel::ModelCreateDirectories(const std::string& full, std::vector<std::string>* lines) {
  // The name after the last '/' is not created: "a" makes nothing, "a/" makes "a". For "a//b/" the
  // calls make "a", then try "a/", which exists by then, then make "a//b".
  const size_t pos = full.rfind('/');
  // PATH_MAX counts the terminating null, so a path of exactly that length is already too long.
  if (pos == std::string::npos || full.size() >= PATH_MAX) {
    lines->push_back("E CreateDirectories: Invalid path: " + full);
    return false;
  }
  const std::string parent = full.substr(0, pos);
  // Ends the recursion at the root at the latest, so Resolve never gets a path shorter than root_.
  if (parent.size() < root_.size() || ModelDirectoryExists(parent)) {
    return true;
  }
  // The level that failed has already added its line, so the outer levels add none.
  if (!ModelCreateDirectories(parent, lines)) {
    return false;
  }
  const int err = Mkdir(parent);
  if (err == 0 || (err == EEXIST && ModelDirectoryExists(parent))) {
    return true;
  }
  lines->push_back("E CreateDirectories: Could not create directory " + parent);
  return false;
}

// The service runs first in each case, then the model. Cases leave by break, not return, so that
// the sink is put back below.
std::string OpModel::Run(const OpStep& step) {
  FileOperate& service = FileOperate::GetInstance();
  const std::string full = root_ + "/" + step.rel;
  const size_t size = kBufferSizes[step.buffer];
  std::string& bytes = buffers_[static_cast<size_t>(step.buffer)];
  unsigned char* addr = reinterpret_cast<unsigned char*>(&bytes[0]);
  const int bufferFd = bufferFds_[static_cast<size_t>(step.buffer)];

  std::vector<std::string> got;
  std::vector<std::string> want;
  g_lines = &got;
  const FileOpLogSink previous = FileOpSetLogSink(&CollectingSink);
  long result = 0;
  long expected = 0;
  const Node* node = nullptr;
  switch (step.kind) {
    case OpKind::kCreateDirectories:
      result = service.CreateDirectories(full);
      expected = ModelCreateDirectories(full, &want);
      break;
    case OpKind::kWriteFile:
    case OpKind::kWriteFileAppend: {
      const bool whole = step.kind == OpKind::kWriteFile;
      result = whole ? service.WriteFile(full, bufferFd, addr, size)
                     : service.WriteFileAppend(full, bufferFd, addr, size);
      // The size is checked before the path, so an empty write creates no file and truncates none.
      if (size == 0) {
        want.push_back(std::string("E ") + KindName(step.kind) + ": size is 0");
        expected = -1;
        break;
      }
      const int err = OpenForWrite(full, whole);
      if (err != 0) {
        // A whole-file write is expected to log the failed ring open and then the failed stdio
        // open; an append logs only the latter.
        if (whole) {
          want.push_back("E WriteFileUring: zelkor_open_sync failed, fd = " + std::to_string(-err) +
                         ", file = " + full + ", size = " + std::to_string(size));
        }
        want.push_back(std::string("E ") + (whole ? "WriteFileStdio" : "WriteFileAppendStdio") +
                       ": fopen failed, file = " + full);
        expected = -1;
        break;
      }
      const Where w = Resolve(full);
      // The entry exists by now and is empty after a truncating open, so += serves both kinds: on
      // a 7-byte file, a 1-byte write leaves 1 byte and a 1-byte append leaves 8.
      nodes_[w.key].content += bytes;
      break;
    }
    case OpKind::kRemoveFile: {
      result = service.RemoveFile(full);
      want.push_back("I RemoveFile: begin remove file[" + full + "]");
      // Removing something that is not there counts as success: expected stays 0, with a warning
      // line.
      if (Stat(full, &node) != 0) {
        want.push_back("W RemoveFile: file[" + full + "] not existed.");
        break;
      }
      const Where w = Resolve(full);
      // This error line does not end the removal: an empty directory logs it and is still removed.
      if (node->dir || node->content.empty()) {
        want.push_back("E RemoveFileUring: file size is error");
      }
      if (node->dir && HasChildren(w.key)) {
        expected = -1;
        want.push_back("E RemoveFile: remove failed, errno = " + std::to_string(ENOTEMPTY) + " (" +
                       std::strerror(ENOTEMPTY) + "), file = " + full);
      } else {
        nodes_.erase(w.key);
      }
      break;
    }
    case OpKind::kFileExists:
      result = service.FileExists(full);
      // True for directories as well as files.
      expected = Stat(full, &node) == 0;
      break;
    case OpKind::kDirectoryExists:
      result = service.DirectoryExists(full);
      expected = ModelDirectoryExists(full);
      break;
    case OpKind::kFileSize:
      result = static_cast<long>(service.FileSize(full));
      expected = Stat(full, &node) == 0 && !node->dir ? static_cast<long>(node->content.size()) : 0;
      break;
  }
  // `got` dies on return, so the sink and the pointer to it must both be reset first.
  FileOpSetLogSink(previous);
  g_lines = nullptr;
  // The lines must match in number and order as well as text.
  if (result != expected || got != want) {
    return DescribeStep(step) + ": returned " + std::to_string(result) + ", model " +
           std::to_string(expected) + "\n  lines:" + Join(got) + "\n  model lines:" + Join(want);
  }
  return "";
}

// Walks the disk with a stack of keys relative to the root, where "" is the root itself, then
// compares in both directions.
std::string OpModel::CheckTree() const {
  std::map<std::string, Node> seen;
  std::vector<std::string> pending = {""};
  while (!pending.empty()) {
    // A copy, because pop_back destroys the element.
    const std::string key = pending.back();
    pending.pop_back();
    const std::string path = key.empty() ? root_ : root_ + "/" + key;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
      return "cannot read " + path;
    }
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string child = key.empty() ? name : key + "/" + name;
      struct stat st {};
      ::lstat((root_ + "/" + child).c_str(), &st);
      if (S_ISDIR(st.st_mode)) {
        seen[child] = Node{true, ""};
        pending.push_back(child);
      } else {
        seen[child] = Node{false, ReadFile(root_ + "/" + child)};
      }
    }
    ::closedir(dir);
  }
  for (const auto& [key, node] : nodes_) {
    auto it = seen.find(key);
    if (it == seen.end()) return "missing on disk: " + key;
    if (it->second.dir != node.dir) return "wrong type on disk: " + key;
    // Directories hold "" on both sides, so only files can differ here.
    if (it->second.content != node.content) {
      return "content of " + key + ": " + std::to_string(it->second.content.size()) +
             " bytes on disk, model " + std::to_string(node.content.size());
    }
  }
  // The loop above cannot see entries that exist only on disk.
  for (const auto& [key, node] : seen) {
    if (nodes_.count(key) == 0) return "not in the model: " + key;
  }
  return "";
}
