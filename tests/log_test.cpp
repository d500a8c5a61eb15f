// The log facility: line form, levels, marks, the default sink and the check-and-return form.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log/file_op_log.h"
#include "support/capture_log.h"
#include "support/scratch_dir.h"

using std::nullopt;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Points standard error at a file for the lifetime of the object.
class StderrToFile {
 public:
  explicit StderrToFile(const std::string& path)
      : saved_(::dup(STDERR_FILENO)),
        fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {
    ::dup2(fd_, STDERR_FILENO);
  }
  ~StderrToFile() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(fd_);
  }
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;

 private:
  int saved_;
  int fd_;
};

TEST(Log, DefaultSinkWritesOneLineWithLevelDomainTagAndPrefix) {
  ScratchDir dir;
  const std::string out = dir / "stderr";
  int line;
  {
    StderrToFile redirect(out);
    // clang-format off
    line = __LINE__; FILE_OP_LOGE("uring init failed");
    // clang-format on
    FILE_OP_LOGI("begin remove file[%{public}s]", "/data/a");
    FILE_OP_LOGW("file[%{public}s] not existed.", "/data/a");
  }
  EXPECT_EQ(ReadFile(out), "E 0xD002BA6/TAVIK_PLATFORM: log_test.cpp:" + std::to_string(line) +
                               " TestBody() uring init failed\n"
                               "I 0xD002BA6/TAVIK_PLATFORM: log_test.cpp:" +
                               std::to_string(line + 2) +
                               " TestBody() begin remove file[/data/a]\n"
                               "W 0xD002BA6/TAVIK_PLATFORM: log_test.cpp:" +
                               std::to_string(line + 3) +
                               " TestBody() file[/data/a] not existed.\n");
}

TEST(Log, SinkReceivesTypeLevelDomainTagAndFinishedLine) {
  CaptureLog log;
  FILE_OP_LOGI("i");
  FILE_OP_LOGW("w");
  FILE_OP_LOGE("e");
  const std::vector<LogRecord> records = log.Records();
  ASSERT_EQ(records.size(), 3U);
  const int levels[] = {4, 5, 6};
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].type, 3);
    EXPECT_EQ(records[i].level, levels[i]);
    EXPECT_EQ(records[i].domain, 0xD002BA6U);
    EXPECT_EQ(records[i].tag, "TAVIK_PLATFORM");
    EXPECT_EQ(records[i].function, "TestBody");
  }
  EXPECT_THAT(log.Lines(), ElementsAre("I TestBody: i", "W TestBody: w", "E TestBody: e"));
}

TEST(Log, DropsPrivacyMarksAndFormatsAsPrintf) {
  CaptureLog log;
  FILE_OP_LOGE("a %{public}s b %{public}d c %{public}zu d %% e %{private}s f %%{public}s g %5d",
               "x", -5, size_t{18446744073709551615U}, "y", 42);
  EXPECT_THAT(
      log.Lines(),
      ElementsAre("E TestBody: a x b -5 c 18446744073709551615 d % e y f %{public}s g    42"));
}

TEST(Log, LongLinesAreNeverCut) {
  const std::string path = "/" + std::string(PATH_MAX - 2, 'p');  // PATH_MAX - 1 bytes + NUL.
  CaptureLog log;
  FILE_OP_LOGE("fopen failed, file = %{public}s", path.c_str());
  EXPECT_THAT(log.Lines(), ElementsAre("E TestBody: fopen failed, file = " + path));

  ScratchDir dir;
  const std::string out = dir / "stderr";
  {
    FileOpSetLogSink(nullptr);
    StderrToFile redirect(out);
    FILE_OP_LOGE("fopen failed, file = %{public}s", path.c_str());
  }
  const std::string text = ReadFile(out);
  EXPECT_NE(text.find("fopen failed, file = " + path + "\n"), std::string::npos);
}

// Points standard error at a pipe for the lifetime of the object; a thread collects what comes
// out of it. A pipe takes a line longer than PIPE_BUF in pieces, so only the sink's own
// serialisation keeps the lines of concurrent threads apart (a regular file would not show it).
class StderrToPipe {
 public:
  StderrToPipe() : saved_(::dup(STDERR_FILENO)) {
    ::pipe2(fds_, O_CLOEXEC);
    ::dup2(fds_[1], STDERR_FILENO);
    reader_ = std::thread([this] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fds_[0], buf, sizeof(buf))) > 0) {
        text_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~StderrToPipe() { Finish(); }
  StderrToPipe(const StderrToPipe&) = delete;
  StderrToPipe& operator=(const StderrToPipe&) = delete;

  // Puts standard error back and returns everything written meanwhile.
  const std::string& Finish() {
    if (reader_.joinable()) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      ::close(fds_[1]);
      reader_.join();
      ::close(fds_[0]);
    }
    return text_;
  }

 private:
  int saved_;
  int fds_[2] = {-1, -1};
  std::thread reader_;
  std::string text_;
};

TEST(Log, ConcurrentLinesNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  StderrToPipe redirect;
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        // Longer than PIPE_BUF, so that a line could only stay whole by design.
        const std::string body(5000 + static_cast<size_t>(t), static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) {
          FILE_OP_LOGE("t%{public}d %{public}s end", t, body.c_str());
        }
      });
    }
    for (std::thread& th : threads) {
      th.join();
    }
  }
  const std::string text = redirect.Finish();
  const std::regex form(
      R"(E 0xD002BA6/TAVIK_PLATFORM: log_test\.cpp:\d+ operator\(\)\(\) t(\d) ([a-h]+) end)");
  int lines = 0;
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    const std::string one = text.substr(start, nl - start);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(one, m, form)) << one.substr(0, 120);
    const int t = std::stoi(m[1]);
    EXPECT_EQ(m[2].str(), std::string(5000 + static_cast<size_t>(t), static_cast<char>('a' + t)));
    ++lines;
    start = nl + 1;
  }
  EXPECT_EQ(start, text.size());
  EXPECT_EQ(lines, kThreads * kLines);
}

std::optional<int> Checked(int fd) {
  FILE_OP_CHECK_RETURN_LOG(fd < 0, nullopt);
  return fd;
}

TEST(Log, CheckReturnLogsConditionAndReturnTexts) {
  CaptureLog log;
  EXPECT_EQ(Checked(4), 4);
  EXPECT_THAT(log.Lines(), IsEmpty());
  EXPECT_EQ(Checked(-1), std::nullopt);
  EXPECT_THAT(log.Lines(), ElementsAre("E Checked: fd < 0 is true, return nullopt!"));
}

// The errno that a sink finds, and what it leaves there.
int g_sinkSaw = 0;
void ErrnoSink(int /*type*/, int /*level*/, uint32_t /*domain*/, const char* /*tag*/,
               const char* /*line*/) {
  g_sinkSaw = errno;
  errno = EBADF;
}

TEST(Log, KeepsErrnoForTheSinkAndTheCaller) {
  CaptureLog log;
  errno = ENOSPC;
  FILE_OP_LOGE("%{public}s", std::string(2000, 'x').c_str());
  EXPECT_EQ(errno, ENOSPC);

  const FileOpLogSink previous = FileOpSetLogSink(&ErrnoSink);
  // A line long enough to be formatted twice, whose allocations may set errno.
  errno = ENOSPC;
  FILE_OP_LOGE("%{public}s %{public}d", std::string(100000, 'y').c_str(), 1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(g_sinkSaw, ENOSPC);
  FileOpSetLogSink(previous);
}

}  // namespace
