// A write stuck in a destination that never answers (a FUSE file system whose daemon does not
// answer writes, as a stopped daemon or a hard NFS mount whose server is gone) holds up no other
// thread's write or removal whose steps are the system calls. On the real kernel, with the
// stalling file system of support/stalling_fuse.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "file_operate/FileOperate.h"
#include "support/ring_probe.h"
#include "support/scratch_dir.h"
#include "zelkor/zelkor.h"

namespace {

// The stalling file system, mounted on a scratch directory for the life of the object.
class StallingFuse {
 public:
  StallingFuse() {
    if (std::strlen(STALLING_FUSE_PATH) == 0) {
      why_ = "built without fuse3 (Debian's libfuse3-dev)";
      return;
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      why_ = std::string("no /dev/fuse here: ") + std::strerror(errno);
      return;
    }
    int notify[2];
    int release[2];
    if (::pipe(notify) != 0 || ::pipe(release) != 0) {
      why_ = "no pipes";
      return;
    }
    daemon_ = ::fork();
    if (daemon_ == 0) {
      ::close(notify[0]);
      ::close(release[1]);
      const std::string n = std::to_string(notify[1]);
      const std::string r = std::to_string(release[0]);
      ::execl(STALLING_FUSE_PATH, STALLING_FUSE_PATH, mount_.path().c_str(), n.c_str(), r.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(notify[1]);
    ::close(release[0]);
    notify_ = notify[0];
    release_ = release[1];
    if (Await() != 'i') {
      why_ = "cannot mount a FUSE file system here";
      Stop();
    }
  }
  ~StallingFuse() {
    Release();
    Stop();
    if (notify_ >= 0) {
      ::close(notify_);
    }
  }
  StallingFuse(const StallingFuse&) = delete;
  StallingFuse& operator=(const StallingFuse&) = delete;

  const std::string& why() const { return why_; }
  std::string operator/(const std::string& name) const { return mount_ / name; }

  // Waits until a write has reached the file system, where it now waits.
  bool AwaitStalledWrite() { return Await() == 'w'; }
  // Lets every write, now and later, go on.
  void Release() {
    if (release_ >= 0) {
      ::close(release_);
      release_ = -1;
    }
  }

 private:
  // The next byte that the daemon says, or 0 when it says none within 20 s (or has exited).
  char Await() {
    pollfd pfd{notify_, POLLIN, 0};
    char what = 0;
    if (::poll(&pfd, 1, 20000) == 1 && ::read(notify_, &what, 1) != 1) {
      what = 0;
    }
    return what;
  }
  void Stop() {
    if (daemon_ > 0) {
      ::umount2(mount_.path().c_str(), MNT_DETACH);
      int status = 0;
      ::waitpid(daemon_, &status, 0);
      daemon_ = -1;
    }
  }

  ScratchDir mount_;
  std::string why_;
  pid_t daemon_ = -1;
  int notify_ = -1;
  int release_ = -1;
};

bool Within(const std::atomic<bool>& flag, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!flag && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return flag;
}

TEST(HungDestination, WriteThatNeverGetsAnAnswerHoldsUpNoOtherThreadsCalls) {
  SKIP_WITHOUT_RINGS();
  if (&zelkor_thread_submits == nullptr) {
    GTEST_SKIP() << "the ring library cannot say whether its calls submit: every call keeps its "
                    "ring's lock";
  }
  StallingFuse fuse;
  if (!fuse.why().empty()) {
    GTEST_SKIP() << fuse.why();
  }
  FileOperate& service = FileOperate::GetInstance();
  std::string data = Pattern(4096, 1);
  const int buffer = MakeMemfd(data);
  ASSERT_GE(buffer, 0);
  std::thread stuck(
      [&] { EXPECT_EQ(service.WriteFile(fuse / "stuck", buffer, Bytes(data), data.size()), 0); });
  ASSERT_TRUE(fuse.AwaitStalledWrite());

  ScratchDir dir;
  std::atomic<bool> done{false};
  std::thread other([&] {
    // Where the calls submit, a thread with an fs context of its own makes its steps as the
    // system calls: it is that route that must not wait.
    if (zelkor_thread_submits() != 0) {
      ASSERT_EQ(::unshare(CLONE_FS), 0);
      ASSERT_EQ(zelkor_thread_submits(), 0);
    }
    const std::string path = dir / "other";
    EXPECT_EQ(service.WriteFile(path, buffer, nullptr, data.size()), 0);
    EXPECT_TRUE(ReadFile(path) == data);
    EXPECT_EQ(service.RemoveFile(path), 0);
    done = true;
  });
  EXPECT_TRUE(Within(done, std::chrono::seconds(20)))
      << "another thread's write waited for the one that gets no answer";
  fuse.Release();
  stuck.join();
  other.join();
  ::close(buffer);
}

}  // namespace
