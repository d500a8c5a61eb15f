// The ring removal path and its fallback to remove(3), with the ring library scripted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "file_operate/FileOperate.h"
#include "support/scratch_dir.h"
#include "support/scripted_ring.h"

using ::testing::ElementsAreArray;

namespace {

// One scripted outcome of the ring library, with the events and the state of the file that a
// removal must then leave.
struct RemoveCase {
  const char* name;
  // Changes the double's results before the ring is built from them; an empty one keeps the
  // defaults, with which open and removal succeed.
  std::function<void(RingScript&)> script;
  std::string content;  // Of the file before the removal.
  // Log lines and ring calls in one sequence, in order; {P} stands for the path, which differs for
  // each case.
  std::vector<std::string> events;
  // The double removes nothing: the file is gone only when remove(3) ran.
  bool removedByStdio;
};

// Every case expects RemoveFile to return 0, so only the events and the file itself tell the
// ring's removal from the fallback.
TEST(RemoveFallback, EachRingFailureIsLoggedAndFallsBackToRemove) {
  const std::string begin = "I RemoveFile: begin remove file[{P}]";
  // The size is the file's own, 5 for "hello"; an empty file is turned down before any open.
  const std::string open = "open(open) {P} r size=5";
  // The double opens as descriptor 7. After a result of -13 no close follows, while after -9 the
  // service closes 7 itself.
  const std::string remove = "remove(close) fd=7";
  const RemoveCase cases[] = {
      {"ring removal succeeds", [](RingScript&) {}, "hello", {begin, open, remove}, false},
      {"open fails",
       [](RingScript& s) { s.openResult = -2; },
       "hello",
       {begin, open, "E RemoveFileUring: zelkor_open_sync failed, fd = -2, file = {P}, size = 5"},
       true},
      {"open returns 0",
       [](RingScript& s) { s.openResult = 0; },
       "hello",
       {begin, open, "E RemoveFileUring: zelkor_open_sync failed, fd = 0, file = {P}, size = 5"},
       true},
      {"removal fails",
       [](RingScript& s) { s.removeResult = -13; },
       "hello",
       {begin, open, remove, "E RemoveFileUring: zelkor_remove_sync failed, ret = -13, file = {P}"},
       true},
      // The ring library left the descriptor alone: the service still releases it.
      {"removal refused",
       [](RingScript& s) { s.removeResult = -9; },
       "hello",
       {begin, open, remove, "E RemoveFileUring: zelkor_remove_sync failed, ret = -9, file = {P}",
        "close(close) fd=7"},
       true},
      {"empty file",
       [](RingScript&) {},
       "",
       {begin, "E RemoveFileUring: file size is error"},
       true},
      {"rings down",
       [](RingScript& s) { s.initResults = {-12}; },
       "hello",
       {begin, "E RemoveFileUring: uring init failed"},
       true},
  };
  for (const RemoveCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir / "frame.raw";
    RingScript script;
    c.script(script);
    ScriptedRing ring(script);
    ScriptedFileOperate service;
    // Drops whatever setting up the service recorded, so that the list starts with the removal.
    ring.ClearEvents();
    MakeFile(path, c.content);

    EXPECT_EQ(service.RemoveFile(path), 0);
    std::vector<std::string> expected = c.events;
    for (std::string& e : expected) {
      // At most one {P} stands in an event, and some have none, such as the removal's, which names
      // only the descriptor.
      const size_t at = e.find("{P}");
      if (at != std::string::npos) {
        e.replace(at, 3, path);
      }
    }
    // The match is exact, so an extra, absent or reordered event fails too.
    EXPECT_THAT(ring.Events(), ElementsAreArray(expected));
    EXPECT_EQ(ReadFile(path) == "<missing>", c.removedByStdio);
  }
}

// No file is made, so a warning follows the first line, with no ring call, and the result is still
// 0.
TEST(RemoveFallback, MissingPathIsReportedAndCountsAsRemoved) {
  ScratchDir dir;
  ScriptedRing ring;
  ScriptedFileOperate service;
  ring.ClearEvents();
  const std::string path = dir / "missing";

  EXPECT_EQ(service.RemoveFile(path), 0);
  EXPECT_THAT(ring.Events(), ElementsAreArray({"I RemoveFile: begin remove file[" + path + "]",
                                               "W RemoveFile: file[" + path + "] not existed."}));
}

}  // namespace
