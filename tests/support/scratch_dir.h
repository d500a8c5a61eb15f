// A fresh directory for one test, removed with everything in it afterwards.
#ifndef FILE_OPERATE_TESTS_SUPPORT_SCRATCH_DIR_H_
#define FILE_OPERATE_TESTS_SUPPORT_SCRATCH_DIR_H_

#include <cstddef>
#include <string>

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Whole contents of a file; "<missing>" when it cannot be read.
std::string ReadFile(const std::string& path);
// Creates or replaces `path` with `content`.
void MakeFile(const std::string& path, const std::string& content);
// A memfd holding `content`, positioned at its start. The caller closes it.
int MakeMemfd(const std::string& content);
// `size` bytes of a pattern that repeats only after a long stretch, so that a chunk written at
// the wrong offset shows; another `seed` gives other bytes.
std::string Pattern(size_t size, unsigned seed = 0);
// "" when `got` is `want`; else where it first differs, and what is there.
std::string Difference(const std::string& got, const std::string& want);
// The bytes of `s`, as the service's writers take them.
unsigned char* Bytes(std::string& s);
// The descriptors open in this process.
int CountOpenFds();
// Those of them above 0-2 that are open on pipes (the ends of the pairs that the ring library
// keeps; the standard descriptors may be the test runner's pipes).
int CountOpenPipeEnds();

#endif  // FILE_OPERATE_TESTS_SUPPORT_SCRATCH_DIR_H_
