// Sequences of service operations checked against an in-memory model of the file system.
//
// Paths are drawn from a small alphabet of components ("a", "b", "c") joined by '/' or a doubled
// '/', sometimes with a trailing '/', under a scratch directory. Each step runs one operation on
// FileOperate::GetInstance() and on the model, and compares the result and the log lines; the
// tree on disk is compared with the model's at any point. Used by the seeded model test and by
// the fuzz target, which both decode their steps from a stream of bytes.
#ifndef FILE_OPERATE_TESTS_SUPPORT_OP_MODEL_H_
#define FILE_OPERATE_TESTS_SUPPORT_OP_MODEL_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

enum class OpKind {
  kCreateDirectories,
  kWriteFile,
  kWriteFileAppend,
  kRemoveFile,
  kFileExists,
  kDirectoryExists,
  kFileSize,
};

struct OpStep {
  OpKind kind;
  std::string rel;  // Path below the scratch directory, e.g. "a//b/".
  int buffer;       // Index of the data buffer for writes and appends.
};

// One step from the next bytes of a source.
OpStep DecodeStep(const std::function<uint8_t()>& next);
// "WriteFile a//b/ buffer 2".
std::string DescribeStep(const OpStep& step);

class OpModel {
 public:
  // `root` must be an existing, empty directory.
  explicit OpModel(std::string root);
  ~OpModel();
  OpModel(const OpModel&) = delete;
  OpModel& operator=(const OpModel&) = delete;

  // Runs `step` on the service and on the model. Returns "" when both agree, else what differs.
  std::string Run(const OpStep& step);
  // "" when the tree under the root equals the model's, else the first difference.
  std::string CheckTree() const;

 private:
  struct Node {
    bool dir;
    std::string content;
  };
  // Where a path leads in the model: an error of its ancestors (ENOENT, ENOTDIR) or the key of
  // its last component, whether that exists, and whether the path ends in '/'.
  struct Where {
    int err = 0;
    std::string key;
    const Node* node = nullptr;
    bool trailing = false;
    bool root = false;
  };
  Where Resolve(const std::string& full) const;
  int Stat(const std::string& full, const Node** node) const;
  int Mkdir(const std::string& full);
  int OpenForWrite(const std::string& full, bool truncate);
  bool ModelDirectoryExists(const std::string& full) const;
  bool ModelCreateDirectories(const std::string& full, std::vector<std::string>* lines);
  bool HasChildren(const std::string& key) const;

  std::string root_;
  std::map<std::string, Node> nodes_;  // Key "a/b" for root_/a/b; the root itself is implied.
  std::vector<std::string> buffers_;
  std::vector<int> bufferFds_;
};

#endif  // FILE_OPERATE_TESTS_SUPPORT_OP_MODEL_H_
