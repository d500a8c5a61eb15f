// Ring set-up and the life of the instance, with liburing's set-up replaced by a script.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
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

// Checks ring set-up by feeding scripted results to it and comparing the recorded events in order.
// The table covers success and a failure at each ring, then writes a file through each instance to
// see which path it takes. A second test releases several threads at once into GetInstance and
// expects one address and one set of set-up calls.
struct InitCase {
  const char* name;
  // Results are used up in the order open, close, write. With {0, -24} the open ring comes up and
  // the close ring fails, so "exit open" follows and the write ring is not tried.
  std::deque<int> initResults;
  std::vector<std::string> events;
  bool ringsUp;
};

TEST(Init, SetsUpThreeRingsOrTearsDownWhatItMade) {
  const std::string open = "init open entries=1 flags=0";
  const std::string close = "init close entries=1 flags=0";
  const std::string write = "init write entries=1 flags=0";
  const InitCase cases[] = {
      {"all rings up", {0, 0, 0}, {open, close, write}, true},
      {"first ring fails", {-12}, {open, "E Init: init ring failed! ret:-12"}, false},
      {"second ring fails",
       {0, -24},
       {open, close, "E Init: init ring failed! ret:-24", "exit open"},
       false},
      {"third ring fails",
       {0, 0, -1},
       {open, close, write, "E Init: init ring failed! ret:-1", "exit open", "exit close"},
       false},
  };
  for (const InitCase& c : cases) {
    SCOPED_TRACE(c.name);
    RingScript script;
    script.initResults = c.initResults;
    ScriptedRing ring(script);
    ScratchDir dir;
    const std::string path = dir / "f";
    unsigned char data[] = {'a', 'b', 'c'};
    {
      ScriptedFileOperate service;
      EXPECT_THAT(ring.Events(), ElementsAreArray(c.events));
      // Drops the set-up events so that the next comparison sees the write alone.
      ring.ClearEvents();

      // Either way the instance writes; with the rings down it goes through standard I/O.
      EXPECT_EQ(service.WriteFile(path, 3, data, sizeof(data)), 0);
      if (c.ringsUp) {
        EXPECT_THAT(ring.Events(),
                    ElementsAre("open(open) " + path + " w size=3",
                                "write(write) fd=7 count=3 buf=3", "close(close) fd=7"));
      } else {
        EXPECT_THAT(ring.Events(), ElementsAre("E WriteFileUring: uring init failed"));
        EXPECT_EQ(ReadFile(path), "abc");
      }
      ring.ClearEvents();
    }
    // Destruction leaves the rings up.
    EXPECT_THAT(ring.Events(), IsEmpty());
  }
}

TEST(GetInstance, ConcurrentFirstCallsBuildOneInstance) {
  // Must be in place before the first GetInstance call of the process, since set-up is recorded
  // only when the instance is built.
  ScriptedRing ring;
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<FileOperate*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      // Holds each thread until all eight have started, so that their first calls overlap.
      while (ready < kThreads) {
      }
      seen[static_cast<size_t>(i)] = &FileOperate::GetInstance();
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  for (FileOperate* p : seen) {
    EXPECT_EQ(p, seen[0]);
  }
  EXPECT_EQ(&FileOperate::GetInstance(), seen[0]);
  EXPECT_THAT(ring.Calls(),
              ElementsAre("init open entries=1 flags=0", "init close entries=1 flags=0",
                          "init write entries=1 flags=0"));
}

}  // namespace
