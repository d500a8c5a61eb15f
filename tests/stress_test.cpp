// Many threads at once on the real rings and real files, with a fork in the middle: whole
// writes, appends, removals, queries and directory chains, on each thread's own paths and on a
// few shared ones. Afterwards every owned file holds the last buffer written to it, every
// journal holds exactly the records appended to it, and no descriptor is left open.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "file_operate/FileOperate.h"
#include "log/file_op_log.h"
#include "support/capture_log.h"
#include "support/fork_gate.h"
#include "support/ring_probe.h"
#include "support/scratch_dir.h"
#include "zelkor/pipe_pool.h"

namespace {

constexpr int kThreads = 16;
constexpr int kOpsPerThread = 2500;
// Threads stop early at this point, so that slow builds (sanitizers) stay bounded too, but not
// before each has made kMinOpsPerThread operations: a loaded machine makes the run longer, never
// weaker.
constexpr auto kTimeBudget = std::chrono::seconds(4);
constexpr int kMinOpsPerThread = 500;

// A buffer in a memfd, mapped for the standard I/O path: both descriptions hold the same bytes.
struct Buffer {
  int fd = -1;
  unsigned char* addr = nullptr;
  size_t size = 0;
};

Buffer MakeBuffer(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>(seed * 31 + i * 131 + (i >> 12));
  }
  Buffer b;
  b.fd = MakeMemfd(bytes);
  b.size = size;
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, b.fd, 0);
  b.addr = p == MAP_FAILED ? nullptr : static_cast<unsigned char*>(p);
  return b;
}

std::string Contents(const Buffer& b) {
  return std::string(reinterpret_cast<const char*>(b.addr), b.size);
}

// An append record: a head naming its writer, sequence number and length, then bytes derived
// from all three, then '\n'.
std::string Record(int thread, int seq, size_t payload) {
  std::string r = "R" + std::to_string(thread) + ":" + std::to_string(seq) + ":" +
                  std::to_string(payload) + "|";
  for (size_t i = 0; i < payload; ++i) {
    r.push_back(static_cast<char>(
        'a' + (static_cast<size_t>(thread) * 7 + static_cast<size_t>(seq) + i) % 26));
  }
  r.push_back('\n');
  return r;
}

// Splits a journal into its records; false at the first byte that is not a whole record.
bool ParseJournal(const std::string& text, std::map<int, std::vector<int>>* seqs) {
  size_t at = 0;
  while (at < text.size()) {
    int thread = -1;
    int seq = -1;
    size_t payload = 0;
    int used = 0;
    if (std::sscanf(text.c_str() + at, "R%d:%d:%zu|%n", &thread, &seq, &payload, &used) != 3 ||
        used == 0) {
      return false;
    }
    const std::string expected = Record(thread, seq, payload);
    if (text.compare(at, expected.size(), expected) != 0) {
      return false;
    }
    (*seqs)[thread].push_back(seq);
    at += expected.size();
  }
  return true;
}

struct ThreadResult {
  int ops = 0;
  int failures = 0;  // Results that the operation must not give on the thread's own paths.
  std::map<std::string, int> lastBuffer;  // Own file -> buffer index last written, -1 removed.
  std::vector<int> ownJournal;            // Sequence numbers appended to the own journal.
  std::vector<int> sharedJournal;         // ... and to the shared one.
  long bytes = 0;
};

TEST(Stress, ManyThreadsMixedOperationsWithAForkInTheMiddle) {
  SKIP_WITHOUT_RINGS();
  ScratchDir dir;
  FileOperate& service = FileOperate::GetInstance();
  // Buffers from 1 byte to 8 MiB: around the stream's buffer, the ring's page size and large.
  const size_t sizes[] = {1,     2,     100,      4095,           4096,    4097,
                          65536, 65537, 1u << 20, (1u << 20) + 3, 8u << 20};
  std::vector<Buffer> buffers;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    buffers.push_back(MakeBuffer(sizes[i], static_cast<unsigned>(i)));
    ASSERT_NE(buffers.back().addr, nullptr);
  }
  const std::string shared = dir / "shared";
  ASSERT_TRUE(service.CreateDirectories(shared + "/"));
  const std::string sharedJournal = shared + "/journal";
  const std::string sharedFiles[] = {shared + "/s0", shared + "/s1", shared + "/s2"};

  // Once it has moved a large buffer, the ring path keeps a pipe pair for its write ring, and
  // one for each write that ran beside another, up to its bound: the pipes are counted apart.
  const Buffer& largest = buffers.back();
  const int pipesBefore = CountOpenPipeEnds();  // The test runner's, if any.
  ASSERT_EQ(service.WriteFile(shared + "/warm-up", largest.fd, largest.addr, largest.size), 0);
  const int fdsBefore = CountOpenFds() - CountOpenPipeEnds();
  CaptureLog log;
  std::atomic<int> done{0};
  const auto deadline = std::chrono::steady_clock::now() + kTimeBudget;
  std::vector<ThreadResult> results(kThreads);
  ForkGate gate(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ThreadResult& res = results[static_cast<size_t>(t)];
      std::mt19937 rng(1000u + static_cast<unsigned>(t));
      const std::string own = dir / ("t" + std::to_string(t)) + "/x/y";
      const std::string ownFiles[] = {own + "/f0", own + "/f1"};
      const std::string ownJournal = own + "/journal";
      if (!service.CreateDirectories(own + "/")) {
        ++res.failures;
      }
      auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
      for (int op = 0; op < kOpsPerThread &&
                       (op < kMinOpsPerThread || std::chrono::steady_clock::now() < deadline);
           ++op) {
        gate.Pass();
        ++res.ops;
        const int kind = pick(100);
        if (kind < 40) {
          // Mostly small buffers; now and then one of the large ones.
          int b = pick(8);
          if (pick(150) == 0) b = 8 + pick(3);
          const Buffer& buf = buffers[static_cast<size_t>(b)];
          const std::string& path = ownFiles[pick(2)];
          if (service.WriteFile(path, buf.fd, buf.addr, buf.size) == 0) {
            res.lastBuffer[path] = b;
            res.bytes += static_cast<long>(buf.size);
          } else {
            ++res.failures;
            res.lastBuffer.erase(path);
          }
        } else if (kind < 55) {
          // Records below and above 4096 bytes, to the own journal and the shared one.
          const bool toShared = pick(2) == 0;
          std::vector<int>& seqs = toShared ? res.sharedJournal : res.ownJournal;
          const int seq = static_cast<int>(seqs.size());
          const size_t payload = pick(2) == 0 ? 1 + static_cast<size_t>(pick(4000))
                                              : 4097 + static_cast<size_t>(pick(16000));
          std::string r = Record(t, seq, payload);
          if (service.WriteFileAppend(toShared ? sharedJournal : ownJournal, -1,
                                      reinterpret_cast<unsigned char*>(&r[0]), r.size()) == 0) {
            seqs.push_back(seq);
          } else {
            ++res.failures;
          }
        } else if (kind < 65) {
          const std::string& path = ownFiles[pick(2)];
          if (service.RemoveFile(path) == 0) {
            res.lastBuffer[path] = -1;
          } else {
            ++res.failures;
          }
        } else if (kind < 80) {
          // Queries agree with what this thread alone has done to its own files.
          const std::string& path = ownFiles[pick(2)];
          auto it = res.lastBuffer.find(path);
          const bool exists = it != res.lastBuffer.end() && it->second >= 0;
          const size_t size = exists ? buffers[static_cast<size_t>(it->second)].size : 0;
          if (it != res.lastBuffer.end() &&
              (service.FileExists(path) != exists || service.FileSize(path) != size ||
               service.DirectoryExists(path) || !service.DirectoryExists(own))) {
            ++res.failures;
          }
          const Buffer& buf = buffers[static_cast<size_t>(pick(11))];
          const std::optional<int64_t> fdSize = service.GetFileSize(buf.fd);
          if (!fdSize || *fdSize != static_cast<int64_t>(buf.size)) {
            ++res.failures;
          }
        } else if (kind < 90) {
          // Chains that overlap between threads, and chains of the thread's own.
          const std::string chain = pick(2) == 0
                                        ? shared + "/c" + std::to_string(pick(4)) + "/d/e/"
                                        : own + "/c" + std::to_string(pick(4)) + "/g/h/f.raw";
          if (!service.CreateDirectories(chain)) {
            ++res.failures;
          }
        } else if (kind < 97) {
          // Shared files race at the file level; only the result is certain.
          const Buffer& buf = buffers[static_cast<size_t>(pick(6))];
          if (service.WriteFile(sharedFiles[pick(3)], buf.fd, buf.addr, buf.size) != 0) {
            ++res.failures;
          }
        } else {
          // Another thread may remove the file between the existence test and the removal.
          service.RemoveFile(sharedFiles[pick(3)]);
        }
        ++done;
      }
      gate.Leave();
    });
  }

  // The fork, once about half of the work is done; the child works next to the threads.
  const int total = kThreads * kOpsPerThread;
  const auto halfway = deadline - kTimeBudget / 2;
  while (done < total / 2 && std::chrono::steady_clock::now() < halfway) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const pid_t child = gate.Fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(20);
    FileOpSetLogSink(nullptr);  // The test sink's lock may have been held at the fork.
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(devNull, STDERR_FILENO);
    int bad = 0;
    for (int i = 0; i < 20; ++i) {
      const Buffer& buf = buffers[static_cast<size_t>(i % 9)];
      const std::string path = dir / ("child" + std::to_string(i));
      bad += service.WriteFile(path, buf.fd, buf.addr, buf.size) != 0;
      bad += ReadFile(path) != Contents(buf);
      std::string r = Record(99, i, 5000);
      bad +=
          service.WriteFileAppend(path, -1, reinterpret_cast<unsigned char*>(&r[0]), r.size()) != 0;
      bad += service.RemoveFile(path) != 0;
      bad += ::access(path.c_str(), F_OK) == 0;
    }
    ::_exit(bad == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  for (std::thread& th : threads) {
    th.join();
  }
  EXPECT_EQ(CountOpenFds() - CountOpenPipeEnds(), fdsBefore);
  EXPECT_LE(CountOpenPipeEnds() - pipesBefore, static_cast<int>(2 * zelkor::kMaxPairs));

  int ops = 0;
  long bytes = 0;
  std::map<int, std::vector<int>> sharedExpected;
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    const ThreadResult& res = results[static_cast<size_t>(t)];
    ops += res.ops;
    bytes += res.bytes;
    EXPECT_EQ(res.failures, 0);
    for (const auto& [path, b] : res.lastBuffer) {
      if (b < 0) {
        EXPECT_NE(::access(path.c_str(), F_OK), 0) << path;
      } else {
        EXPECT_TRUE(ReadFile(path) == Contents(buffers[static_cast<size_t>(b)])) << path;
      }
    }
    std::map<int, std::vector<int>> own;
    const std::string ownJournal = dir / ("t" + std::to_string(t)) + "/x/y/journal";
    if (!res.ownJournal.empty()) {
      EXPECT_TRUE(ParseJournal(ReadFile(ownJournal), &own)) << "torn record in " << ownJournal;
      EXPECT_EQ(own[t], res.ownJournal);
      EXPECT_EQ(own.size(), 1U);
    }
    if (!res.sharedJournal.empty()) {
      sharedExpected[t] = res.sharedJournal;
    }
  }
  std::map<int, std::vector<int>> sharedSeen;
  EXPECT_TRUE(ParseJournal(ReadFile(sharedJournal), &sharedSeen)) << "torn shared record";
  EXPECT_EQ(sharedSeen, sharedExpected);

  // Own paths log nothing but the removals' INFO and WARN lines; errors belong to the shared
  // files' races only.
  int errors = 0;
  for (const LogRecord& r : log.Records()) {
    if (r.level == FILE_OP_LOG_ERROR && r.line.find(shared + "/s") == std::string::npos &&
        r.message != "file size is error") {
      ++errors;
      ADD_FAILURE() << r.line.substr(0, 200);
    }
  }
  EXPECT_EQ(errors, 0);
  std::printf("stress: %d threads, %d operations, %.1f MiB written to own files\n", kThreads, ops,
              static_cast<double>(bytes) / (1 << 20));
  EXPECT_GE(ops, kThreads * kMinOpsPerThread);

  for (Buffer& b : buffers) {
    ::munmap(b.addr, b.size);
    ::close(b.fd);
  }
}

}  // namespace
