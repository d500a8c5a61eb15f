// A scripted stand-in for the ring file-I/O library and for liburing's ring set-up, linked in
// place of both. Every call is recorded, together with every log line, as one event list, so a
// test sees the calls and the lines in the order in which they happened.
//
// Rings are named by the order of their io_uring_queue_init calls: "open", "close", "write".
#ifndef FILE_OPERATE_TESTS_SUPPORT_SCRIPTED_RING_H_
#define FILE_OPERATE_TESTS_SUPPORT_SCRIPTED_RING_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "file_operate/FileOperate.h"
#include "log/file_op_log.h"

struct RingScript {
  // Results of the coming io_uring_queue_init calls, in order; 0 once they run out.
  std::deque<int> initResults;
  // Descriptor (or error) that every zelkor_open_sync returns.
  int32_t openResult = 7;
  // Result of zelkor_write_sync for a count; the default writes everything.
  std::function<int32_t(uint32_t count)> writeResult = [](uint32_t count) {
    return static_cast<int32_t>(count);
  };
  int32_t closeResult = 0;
  int32_t removeResult = 0;
  // How long each zelkor_* call takes, so that concurrent callers meet inside the library.
  int callMicros = 0;
  // What zelkor_thread_submits answers, in a program that links it (scripted_submits.cpp); a
  // program without it has a ring library that cannot say.
  bool threadSubmits = true;
};

// The script's answer for zelkor_thread_submits.
bool ScriptedThreadSubmits();

// Installs a script and the event-recording log sink for its lifetime.
class ScriptedRing {
 public:
  explicit ScriptedRing(RingScript script = RingScript());
  ~ScriptedRing();
  ScriptedRing(const ScriptedRing&) = delete;
  ScriptedRing& operator=(const ScriptedRing&) = delete;

  // "init open", "exit close", "open(open) /p w size=5", "write(write) fd=7 count=5 buf=3",
  // "close(close) fd=7", "remove(close) fd=7", and log lines as "E WriteFileUring: <message>".
  std::vector<std::string> Events() const;
  // Only the ring and liburing calls, without the log lines.
  std::vector<std::string> Calls() const;
  void ClearEvents();
  // Number of times a zelkor_* call began on a ring while another call was still on it.
  int Overlaps() const;

 private:
  FileOpLogSink previous_;
};

// A fresh service instance of its own, whose rings are set up through the script.
class ScriptedFileOperate : public FileOperate {
 public:
  ScriptedFileOperate() = default;
};

#endif  // FILE_OPERATE_TESTS_SUPPORT_SCRIPTED_RING_H_
