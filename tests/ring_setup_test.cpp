// Ring set-up failing for real: a descriptor limit leaves room for only some of the rings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "file_operate/FileOperate.h"
#include "support/capture_log.h"
#include "support/child.h"
#include "support/fresh_service.h"
#include "support/ring_probe.h"
#include "support/scratch_dir.h"

namespace {

TEST(RingSetup, DescriptorLimitLeavesRingsDownAndTheServiceUsable) {
  SKIP_WITHOUT_RINGS();
  ScratchDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  // With descriptors 0-2 open and the limit at 3 + n during construction, the ring after the
  // n-th cannot be made.
  for (int ringsThatFit = 0; ringsThatFit < 3; ++ringsThatFit) {
    SCOPED_TRACE(ringsThatFit);
    const std::string path = dir / ("f" + std::to_string(ringsThatFit));
    EXPECT_TRUE(InUnprivilegedChild([&] {
      CaptureLog log;
      for (int fd = 3; fd < 1024; ++fd) {
        ::close(fd);
      }
      rlimit saved{};
      ::getrlimit(RLIMIT_NOFILE, &saved);
      const rlimit lowered{3 + static_cast<rlim_t>(ringsThatFit), saved.rlim_max};
      if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) {
        return false;
      }
      FreshFileOperate service;
      ::setrlimit(RLIMIT_NOFILE, &saved);
      // Every ring that was made has been torn down again, and none is made later.
      const int fds = CountOpenFds();
      unsigned char data[] = {'o', 'k'};
      const int ret = service.WriteFile(path, -1, data, sizeof(data));
      // Removal and appends work too, the removal through remove(3).
      const std::string gone = path + ".gone";
      MakeFile(gone, "x");
      const int removed = service.RemoveFile(gone);
      const int appended = service.WriteFileAppend(path, -1, data, 1);
      const std::vector<std::string> lines = log.Lines();
      for (const std::string& line : lines) {
        std::fprintf(stderr, "child: %s\n", line.c_str());
      }
      const std::vector<std::string> want = {
          "E Init: init ring failed! ret:-24", "E WriteFileUring: uring init failed",
          "I RemoveFile: begin remove file[" + gone + "]", "E RemoveFileUring: uring init failed"};
      return fds == 3 && lines == want && ret == 0 && removed == 0 && appended == 0 &&
             ReadFile(path) == "oko" && ReadFile(gone) == "<missing>" && CountOpenFds() == 3;
    }));
    EXPECT_EQ(ReadFile(path), "oko");
  }
}

}  // namespace
