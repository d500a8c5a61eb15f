// The ring write path and its fallback to standard I/O, with the ring library scripted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "file_operate/FileOperate.h"
#include "support/scratch_dir.h"
#include "support/scripted_ring.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

// The scripted library only records this number, as buf=3 in the write event; no bytes are read
// through it.
constexpr int kBufferFd = 3;

class WriteFallback : public ::testing::Test {
 protected:
  ScratchDir dir_;
  // Built from dir_, so dir_ has to stay declared above it.
  const std::string path_ = dir_ / "frame.raw";
  unsigned char data_[5] = {'h', 'e', 'l', 'l', 'o'};
};

// One scripted outcome of the ring calls: script changes the default all-success RingScript before
// it is installed.
struct WriteCase {
  const char* name;
  std::function<void(RingScript&)> script;
  // Expected events; "{P}" stands for the path.
  std::vector<std::string> events;
  // What the file holds afterwards: the double writes nothing, so only the stdio fallback
  // makes the file.
  std::string content;
};

// Replaces every "{P}" in `events` with `path`.
std::vector<std::string> WithPath(std::vector<std::string> events, const std::string& path) {
  for (std::string& e : events) {
    // The search resumes where the path was just inserted, so the path must not contain "{P}"
    // itself, or the loop would never end.
    for (size_t at = e.find("{P}"); at != std::string::npos; at = e.find("{P}", at)) {
      e.replace(at, 3, path);
    }
  }
  return events;
}

// The table pins down which results trigger the fallback: an open result of 0 or below, or a write
// count under the size. WriteFile returns 0 in every case, so the events and the file content are
// what tell the two paths apart.
TEST_F(WriteFallback, EachRingFailureIsLoggedAndFallsBackToStdio) {
  const std::string open = "open(open) {P} w size=5";
  const std::string write = "write(write) fd=7 count=5 buf=3";
  const std::string close = "close(close) fd=7";
  const WriteCase cases[] = {
      {"all calls succeed", [](RingScript&) {}, {open, write, close}, "<missing>"},
      {"open fails",
       [](RingScript& s) { s.openResult = -13; },
       {open, "E WriteFileUring: zelkor_open_sync failed, fd = -13, file = {P}, size = 5"},
       "hello"},
      {"open returns 0",
       [](RingScript& s) { s.openResult = 0; },
       {open, "E WriteFileUring: zelkor_open_sync failed, fd = 0, file = {P}, size = 5"},
       "hello"},
      {"short write",
       [](RingScript& s) {
         s.writeResult = [](uint32_t n) { return static_cast<int32_t>(n) - 1; };
       },
       {open, write, close,
        "E WriteFileUring: zelkor_write_sync failed, ret = 4, file = {P}, size = 5"},
       "hello"},
      {"negative write",
       [](RingScript& s) { s.writeResult = [](uint32_t) { return -5; }; },
       {open, write, close,
        "E WriteFileUring: zelkor_write_sync failed, ret = -5, file = {P}, size = 5"},
       "hello"},
      {"write above the count",
       [](RingScript& s) {
         // Reports 6 for a count of 5. Only a count below the size is a failure, so nothing is
         // logged and stdio never runs.
         s.writeResult = [](uint32_t n) { return static_cast<int32_t>(n) + 1; };
       },
       {open, write, close},
       "<missing>"},
      {"close fails after a complete write",
       [](RingScript& s) { s.closeResult = -9; },
       {open, write, close, "E WriteFileUring: zelkor_close_sync failed, ret = -9, file = {P}"},
       "<missing>"},
      {"close fails after a short write",
       [](RingScript& s) {
         // The descriptor is closed before the write result is judged, so the close error is
         // logged first. It is the short count, 2 of 5, that causes the fallback; a failed close
         // alone does not.
         s.closeResult = -9;
         s.writeResult = [](uint32_t) { return 2; };
       },
       {open, write, close, "E WriteFileUring: zelkor_close_sync failed, ret = -9, file = {P}",
        "E WriteFileUring: zelkor_write_sync failed, ret = 2, file = {P}, size = 5"},
       "hello"},
  };
  // The cases share path_, so each one removes the file first: "hello" left by an earlier fallback
  // would break a case that expects "<missing>".
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    RingScript script;
    c.script(script);
    // The script must be installed before the service is built, because building it sets up the
    // rings. ClearEvents then drops those init events, so the expected lists start at the first
    // file call.
    ScriptedRing ring(script);
    ScriptedFileOperate service;
    ring.ClearEvents();
    ::remove(path_.c_str());

    EXPECT_EQ(service.WriteFile(path_, kBufferFd, data_, sizeof(data_)), 0);
    EXPECT_THAT(ring.Events(), ElementsAreArray(WithPath(c.events, path_)));
    EXPECT_EQ(ReadFile(path_), c.content);
  }
}

TEST_F(WriteFallback, BothPathsFailingReturnsMinusOneWithRingLinesFirst) {
  ScriptedRing ring([] {
    RingScript s;
    s.writeResult = [](uint32_t) { return -28; };
    return s;
  }());
  ScriptedFileOperate service;
  ring.ClearEvents();
  // The directory "missing" is never made, so fopen fails, while the scripted open still hands out
  // descriptor 7.
  const std::string path = dir_ / "missing/frame.raw";

  EXPECT_EQ(service.WriteFile(path, kBufferFd, data_, sizeof(data_)), -1);
  EXPECT_THAT(ring.Events(),
              ElementsAre("open(open) " + path + " w size=5", "write(write) fd=7 count=5 buf=3",
                          "close(close) fd=7",
                          "E WriteFileUring: zelkor_write_sync failed, ret = -28, file = " + path +
                              ", size = 5",
                          "E WriteFileStdio: fopen failed, file = " + path));
}

TEST_F(WriteFallback, SizeZeroTouchesNothing) {
  ScriptedRing ring;
  ScriptedFileOperate service;
  ring.ClearEvents();
  MakeFile(path_, "before");

  // The size is checked before either path starts. A whole-file stdio write of size 0 would have
  // truncated the file, so "before" surviving shows that none ran.
  EXPECT_EQ(service.WriteFile(path_, kBufferFd, data_, 0), -1);
  EXPECT_EQ(service.WriteFileAppend(path_, kBufferFd, data_, 0), -1);
  EXPECT_THAT(ring.Events(), ElementsAre("E WriteFile: size is 0", "E WriteFileAppend: size is 0"));
  EXPECT_EQ(ReadFile(path_), "before");
}

TEST_F(WriteFallback, RingPathPassesSizeZeroWhenCalledDirectly) {
  ScriptedRing ring;
  ScriptedFileOperate service;
  ring.ClearEvents();

  // Skips the size check in WriteFile. A result of 0 for a count of 0 is a complete write, hence
  // success.
  EXPECT_EQ(service.WriteFileUring(path_, kBufferFd, 0), 0);
  EXPECT_THAT(ring.Events(), ElementsAre("open(open) " + path_ + " w size=0",
                                         "write(write) fd=7 count=0 buf=3", "close(close) fd=7"));
}

// A size that does not fit the ring library's 32-bit count would otherwise be cut to its low
// bits and "written" in part.
TEST_F(WriteFallback, RingPathRefusesSizesAboveInt32Max) {
  ScriptedRing ring;
  ScriptedFileOperate service;
  ring.ClearEvents();
  // 4294967296 + 10: cut to 32 bits, this would become a plausible count of 10. The refusal comes
  // before the open, so no ring call is recorded.
  const size_t huge = (size_t{1} << 32) + 10;

  EXPECT_EQ(service.WriteFileUring(path_, kBufferFd, huge), -1);
  // 2147483648 is the smallest size refused; 2147483647, tried below, is the largest accepted.
  EXPECT_EQ(service.WriteFileUring(path_, kBufferFd, size_t{1} << 31), -1);
  EXPECT_THAT(ring.Events(),
              ElementsAre("E WriteFileUring: size is too large for ring write, size = 4294967306",
                          "E WriteFileUring: size is too large for ring write, size = 2147483648"));

  ring.ClearEvents();
  EXPECT_EQ(service.WriteFileUring(path_, kBufferFd, 2147483647), 0);
  EXPECT_THAT(ring.Calls(),
              ElementsAre("open(open) " + path_ + " w size=2147483647",
                          "write(write) fd=7 count=2147483647 buf=3", "close(close) fd=7"));
}

TEST_F(WriteFallback, RingsDownWithNullAddrFailsOnBothPaths) {
  ScriptedRing ring([] {
    RingScript s;
    // Only the first ring set-up fails and later ones would get 0, yet one failure is enough to
    // make the ring path report itself unavailable.
    s.initResults = {-12};
    return s;
  }());
  ScriptedFileOperate service;
  ring.ClearEvents();

  // The ring path takes its bytes from the descriptor and stdio takes them from addr, so a null
  // addr matters only once the fallback runs.
  EXPECT_EQ(service.WriteFile(path_, kBufferFd, nullptr, sizeof(data_)), -1);
  EXPECT_THAT(ring.Events(),
              ElementsAre("E WriteFileUring: uring init failed", "E WriteFileStdio: addr is null"));
  EXPECT_EQ(ReadFile(path_), "<missing>");
}

// Counterpart of the case above: WriteFile must not reject a null addr up front, since the ring
// path never needs it.
TEST_F(WriteFallback, RingsUpWithNullAddrSucceedsThroughTheRing) {
  ScriptedRing ring;
  ScriptedFileOperate service;
  ring.ClearEvents();

  EXPECT_EQ(service.WriteFile(path_, kBufferFd, nullptr, sizeof(data_)), 0);
  EXPECT_THAT(ring.Calls(), ElementsAre("open(open) " + path_ + " w size=5",
                                        "write(write) fd=7 count=5 buf=3", "close(close) fd=7"));
}

TEST_F(WriteFallback, AppendNeverTouchesTheRings) {
  // Runs with the rings up and then down, since an append has to behave the same in both states.
  for (int initResult : {0, -12}) {
    SCOPED_TRACE(initResult);
    RingScript script;
    script.initResults = {initResult};
    ScriptedRing ring(script);
    ScriptedFileOperate service;
    ring.ClearEvents();
    MakeFile(path_, "say ");

    // The descriptor is -1, so the appended bytes can only come from data_.
    EXPECT_EQ(service.WriteFileAppend(path_, -1, data_, sizeof(data_)), 0);
    EXPECT_THAT(ring.Events(), IsEmpty());
    EXPECT_EQ(ReadFile(path_), "say hello");
  }
}

TEST_F(WriteFallback, ConcurrentCallsNeverShareARing) {
  RingScript script;
  // Holds each scripted call for 50 microseconds, which makes it likely that two threads would
  // meet on one ring if the service let them.
  script.callMicros = 50;
  ScriptedRing ring(script);
  ScriptedFileOperate service;
  constexpr int kThreads = 6;
  constexpr int kRounds = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run; each
    // thread thus keeps to a file of its own.
    threads.emplace_back([&, t] {
      const std::string path = dir_ / ("f" + std::to_string(t));
      for (int i = 0; i < kRounds; ++i) {
        EXPECT_EQ(service.WriteFile(path, kBufferFd, data_, sizeof(data_)), 0);
        // The scripted write leaves no file behind, so one is made here for RemoveFile to work on.
        MakeFile(path, "x");
        EXPECT_EQ(service.RemoveFile(path), 0);
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(ring.Overlaps(), 0);
  // Events were not cleared here, so the 3 ring set-ups count too. Each round makes 5 calls, 3 for
  // the write and 2 for the removal: 3 + 6 * 20 * 5 = 603.
  EXPECT_EQ(ring.Calls().size(), size_t{3} + kThreads * kRounds * 5);
}

}  // namespace
