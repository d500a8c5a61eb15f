/*
 * Defines the ring set-up and zelkor calls itself, so that code linked with it reaches these
 * instead of a kernel ring. Each call is recorded as a line of text and answered from the current
 * script. Log lines go into the same list, which shows their order relative to the calls. C
 * functions and the log sink have no object to refer to, so the state is global and serves one
 * ScriptedRing at a time; its constructor resets that state and must run before the rings under
 * test are set up.
 */
#include "scripted_ring.h"

#include <liburing.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>

#include "capture_log.h"
#include "zelkor/zelkor.h"

namespace {

// Guards the script, events, names and busy counts. It is not recursive, so code that holds it
// must not call Record or RingName.
std::mutex g_mutex;
RingScript g_script;
std::vector<std::string> g_events;
std::map<const io_uring*, std::string> g_ringNames;
std::map<const io_uring*, int> g_busy;
std::atomic<int> g_overlaps{0};

// Rings are named by the order of their set-up, so the names are right only if the code under test
// sets them up in this order.
const char* const kRingOrder[] = {"open", "close", "write"};

void Record(std::string event) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_events.push_back(std::move(event));
}

std::string RingName(const io_uring* ring) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_ringNames.find(ring);
  return it == g_ringNames.end() ? "unknown" : it->second;
}

// Marks `ring` busy for the length of one call and counts a call that finds it busy already.
class OnRing {
 public:
  explicit OnRing(const io_uring* ring) : ring_(ring) {
    int callMicros;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      // The count before the increment is tested: a lone call sees 0, a second one on the same
      // ring sees 1 and is an overlap.
      if (g_busy[ring_]++ > 0) {
        ++g_overlaps;
      }
      callMicros = g_script.callMicros;
    }
    // Sleeps without the lock but with the ring marked busy, which gives other threads time to run
    // into it.
    if (callMicros > 0) {
      ::usleep(static_cast<useconds_t>(callMicros));
    }
  }
  ~OnRing() {
    std::lock_guard<std::mutex> lock(g_mutex);
    --g_busy[ring_];
  }
  OnRing(const OnRing&) = delete;
  OnRing& operator=(const OnRing&) = delete;

 private:
  const io_uring* ring_;
};

void EventSink(int /*type*/, int level, uint32_t /*domain*/, const char* /*tag*/,
               const char* line) {
  Record(DescribeRecord(level, line));
}

}  // namespace

ScriptedRing::ScriptedRing(RingScript script) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_script = std::move(script);
    g_events.clear();
    g_ringNames.clear();
    g_busy.clear();
  }
  g_overlaps = 0;
  // Installed after the reset, so the list starts with nothing from before.
  previous_ = FileOpSetLogSink(&EventSink);
}

ScriptedRing::~ScriptedRing() { FileOpSetLogSink(previous_); }

std::vector<std::string> ScriptedRing::Events() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_events;
}

std::vector<std::string> ScriptedRing::Calls() const {
  std::vector<std::string> calls;
  for (const std::string& e : Events()) {
    // Log records start with a level letter and a space, as in "E ..."; calls such as "open(" or
    // "init " do not.
    if (e.size() < 2 || e[1] != ' ') {
      calls.push_back(e);
    }
  }
  return calls;
}

void ScriptedRing::ClearEvents() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_events.clear();
}

int ScriptedRing::Overlaps() const { return g_overlaps; }

bool ScriptedThreadSubmits() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_script.threadSubmits;
}

extern "C" {

int io_uring_queue_init(unsigned entries, struct io_uring* ring, unsigned flags) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Taken before the ring is added, so the first ring gets index 0, "open", and the third gets 2,
  // "write".
  const size_t index = g_ringNames.size() % 3;
  g_ringNames[ring] = kRingOrder[index];
  g_events.push_back(std::string("init ") + kRingOrder[index] +
                     " entries=" + std::to_string(entries) + " flags=" + std::to_string(flags));
  int result = 0;
  // Each set-up uses up one result, and 0 follows when none are left: with {0, -1} only the second
  // ring fails.
  if (!g_script.initResults.empty()) {
    result = g_script.initResults.front();
    g_script.initResults.pop_front();
  }
  return result;
}

void io_uring_queue_exit(struct io_uring* ring) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // The name is kept after the exit, so a later call on the ring still shows which one it was.
  auto it = g_ringNames.find(ring);
  g_events.push_back("exit " + (it == g_ringNames.end() ? std::string("unknown") : it->second));
}

int32_t zelkor_open_sync(struct io_uring* ring, const char* path, uint64_t size, const char* mode) {
  OnRing on(ring);
  Record("open(" + RingName(ring) + ") " + path + " " + mode + " size=" + std::to_string(size));
  // Declared after `on` and so released before it: the destructor of `on` takes the same mutex and
  // would deadlock otherwise.
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_script.openResult;
}

int32_t zelkor_write_sync(struct io_uring* ring, int32_t fd, uint32_t count, int32_t bufferFd) {
  OnRing on(ring);
  Record("write(" + RingName(ring) + ") fd=" + std::to_string(fd) +
         " count=" + std::to_string(count) + " buf=" + std::to_string(bufferFd));
  // Copied out and called without the lock, so the script's function may block or read the events
  // while the ring stays busy. It gets `count`, so it can answer with a short write.
  std::function<int32_t(uint32_t)> result;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    result = g_script.writeResult;
  }
  return result(count);
}

int32_t zelkor_close_sync(struct io_uring* ring, int32_t fd) {
  OnRing on(ring);
  Record("close(" + RingName(ring) + ") fd=" + std::to_string(fd));
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_script.closeResult;
}

int32_t zelkor_remove_sync(struct io_uring* ring, int32_t fd) {
  OnRing on(ring);
  Record("remove(" + RingName(ring) + ") fd=" + std::to_string(fd));
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_script.removeResult;
}

}  // extern "C"
