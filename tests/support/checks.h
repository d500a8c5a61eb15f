// Collects what differs, in a forked child, as text for the parent (see child.h): a child body
// returns text() and the parent reports it.
#ifndef FILE_OPERATE_TESTS_SUPPORT_CHECKS_H_
#define FILE_OPERATE_TESTS_SUPPORT_CHECKS_H_

#include <string>
#include <vector>

class Checks {
 public:
  template <typename A, typename B>
  void Equal(const A& got, const B& want, const std::string& what) {
    if (!(got == want)) {
      text_ += what + ": got " + Show(got) + ", want " + Show(want) + "\n";
    }
  }
  void True(bool ok, const std::string& what) {
    if (!ok) text_ += what + "\n";
  }
  const std::string& text() const { return text_; }

 private:
  static std::string Show(const std::string& s) { return "\"" + s.substr(0, 300) + "\""; }
  static std::string Show(const std::vector<std::string>& v) {
    std::string out = "[";
    for (const std::string& s : v) out += "\n  " + s.substr(0, 300);
    return out + "]";
  }
  template <typename T>
  static std::string Show(const T& v) {
    return std::to_string(v);
  }
  std::string text_;
};

#endif  // FILE_OPERATE_TESTS_SUPPORT_CHECKS_H_
