// Which calls wait for which: a call holds a ring's lock while it may submit to that ring, and a
// call whose steps are the system calls holds none, so it never waits behind another thread's
// call. The ring library is scripted, and says whether this thread's calls submit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/scratch_dir.h"
#include "support/scripted_ring.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int kBufferFd = 3;

// A write that stays inside the ring library until it is let go.
class HeldWrite {
 public:
  void Hold() {
    std::unique_lock<std::mutex> lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  void AwaitEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return entered_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

// Waits up to `limit` for `flag`; a call that waits on another's lock never sets it.
bool Within(const std::atomic<bool>& flag, milliseconds limit) {
  const auto until = steady_clock::now() + limit;
  while (!flag && steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  return flag;
}

bool Has(const std::vector<std::string>& events, const std::string& event) {
  for (const std::string& e : events) {
    if (e == event) {
      return true;
    }
  }
  return false;
}

// One thread's write is held inside zelkor_write_sync (as a write into a destination that never
// answers would be). Another thread's whole WriteFile and RemoveFile then finish at once where
// the calls make their steps as system calls, and wait for the held write where they submit.
TEST(RingLocks, CallThatDoesNotSubmitNeverWaitsForAnotherThreadsCall) {
  ScratchDir dir;
  constexpr uint32_t kHeldCount = 1000;
  for (const bool submits : {false, true}) {
    SCOPED_TRACE(submits ? "calls submit" : "calls make system calls");
    HeldWrite held;
    RingScript script;
    script.threadSubmits = submits;
    script.writeResult = [&held](uint32_t count) {
      if (count == kHeldCount) {
        held.Hold();
      }
      return static_cast<int32_t>(count);
    };
    ScriptedRing ring(script);
    ScriptedFileOperate service;
    std::vector<unsigned char> big(kHeldCount, 'b');
    std::thread stuck(
        [&] { EXPECT_EQ(service.WriteFile(dir / "stuck", kBufferFd, big.data(), big.size()), 0); });
    held.AwaitEntered();

    const std::string path = dir / "other";
    unsigned char data[5] = {'h', 'e', 'l', 'l', 'o'};
    std::atomic<bool> done{false};
    std::thread other([&] {
      EXPECT_EQ(service.WriteFile(path, kBufferFd, data, sizeof(data)), 0);
      MakeFile(path, "x");
      EXPECT_EQ(service.RemoveFile(path), 0);
      done = true;
    });
    const std::string otherWrite = "write(write) fd=7 count=5 buf=3";
    if (submits) {
      // Past the open, the other call waits for the write ring's lock.
      while (!Has(ring.Events(), "open(open) " + path + " w size=5")) {
        std::this_thread::sleep_for(milliseconds(1));
      }
      EXPECT_FALSE(Within(done, milliseconds(100))) << "a submitting call did not wait";
      EXPECT_FALSE(Has(ring.Events(), otherWrite));
    } else {
      EXPECT_TRUE(Within(done, milliseconds(20000))) << "the other call waited for the held one";
    }
    held.Release();
    stuck.join();
    other.join();
    EXPECT_EQ(ring.Overlaps() > 0, !submits) << ring.Overlaps() << " overlaps";
  }
}

}  // namespace
