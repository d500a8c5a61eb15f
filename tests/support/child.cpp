/*
 * Runs the body in a forked child that sends its text back through a pipe. The parent reads to end
 * of file before it waits: waiting first would hang both on a text larger than the pipe holds.
 */
#include "support/child.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

std::string RunInChild(const std::function<std::string()>& body, const ChildOptions& options) {
  int fds[2];
  // Close-on-exec keeps a program executed by the body from holding the write end open, which
  // would delay the parent's end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return "pipe failed";
  }
  const pid_t pid = options.fork ? options.fork() : ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return "fork failed";
  }
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(options.alarmSeconds);
    constexpr uid_t kNobody = 65534;
    std::string text;
    // Group first: once the user is no longer root, setgid would be refused.
    if (options.unprivileged && ::geteuid() == 0 &&
        (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      text = "could not become nobody";
    } else {
      text = body();
    }
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;
      }
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The status is the raw wait value: exit code 1 shows as 256, death by SIGALRM as 14.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "child ended with status " + std::to_string(status) + ": " + text;
  }
  return text;
}

bool InUnprivilegedChild(const std::function<bool()>& body) {
  ChildOptions options;
  options.unprivileged = true;
  return RunInChild([&] { return body() ? std::string() : std::string("body failed"); }, options)
      .empty();
}
