// Runs a test body in a forked child, where it may change the process's state (limits, seccomp,
// closed standard descriptors, another user) without touching the test process.
#ifndef FILE_OPERATE_TESTS_SUPPORT_CHILD_H_
#define FILE_OPERATE_TESTS_SUPPORT_CHILD_H_

#include <sys/types.h>

#include <cstring>
#include <functional>
#include <string>

// What a child body returns, starting with this, when the kernel lacks what the body needs: the
// test is skipped with the rest of the text.
constexpr const char* kChildSkip = "skip: ";

struct ChildOptions {
  // How to fork: ::fork when empty (a ForkGate's Fork where workers must step aside).
  std::function<pid_t()> fork;
  // A child that runs longer is killed by SIGALRM, so a hang fails instead of hanging.
  unsigned alarmSeconds = 30;
  // When the test runs as root, the child first becomes the user "nobody", so that permission
  // bits stop it.
  bool unprivileged = false;
};

// Runs `body` in a child and hands back what it returned: "" when everything held, text
// starting with kChildSkip for a skip, anything else describes a failure. A child that dies or
// exits otherwise gives "child ended with status N: " and whatever it said.
std::string RunInChild(const std::function<std::string()>& body, const ChildOptions& options = {});

// As RunInChild with `unprivileged`, for a body that only says whether everything held.
bool InUnprivilegedChild(const std::function<bool()>& body);

// Runs the child body given as the argument; skips the test on a kChildSkip answer and fails
// it on anything but "".
#define EXPECT_CHILD(...)                                        \
  do {                                                           \
    const std::string childSays = RunInChild(__VA_ARGS__);       \
    if (childSays.rfind(kChildSkip, 0) == 0) {                   \
      GTEST_SKIP() << childSays.substr(std::strlen(kChildSkip)); \
    }                                                            \
    EXPECT_EQ(childSays, "");                                    \
  } while (0)

#endif  // FILE_OPERATE_TESTS_SUPPORT_CHILD_H_
