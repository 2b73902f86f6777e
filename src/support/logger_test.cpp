/*
 * Checks the logger in two layers: the pure formatting functions against exact strings, and Logger
 * itself through pipes whose read end shows what has been written so far. Blocking pipes serve
 * where the test reads to end of file, non-blocking ones where it must see what is there at a
 * given moment. The time zone and JOURNAL_STREAM are process-wide, so the tests that set them also
 * remove them. Event-loop batching happens just where RunLoggingPerTurn drives the loop; other
 * tests get each line written before the call returns.
 */
#include "support/logger.h"
#include "support/internal/log_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

namespace yorv {
namespace {

// 2025-03-05T13:07:31.042999 UTC
constexpr int64_t kTime = 1741180051042999000LL;

class LoggerTime : public ::testing::Test {
 protected:
  void SetTz(const char* tz) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the test's environment, before any thread
    setenv("TZ", tz, 1);
    // Updates timezone and tzname, which the cached stamp is compared with. The tests format the
    // same second in several zones, so a stale zone would let the old stamp be reused.
    tzset();
  }
  void TearDown() override {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the test's environment, before any thread
    unsetenv("TZ");
    tzset();
  }
};

TEST_F(LoggerTime, MillisecondsAreCutAndZoneIsZOrOffset) {
  SetTz("UTC");
  // The fraction is 42,999,000 ns; division by 1,000,000 gives 42, not a rounded 43.
  EXPECT_EQ(FormatLogTime(kTime), "2025-03-05T13:07:31.042Z");
  SetTz("CET-1");
  EXPECT_EQ(FormatLogTime(kTime), "2025-03-05T14:07:31.042+01:00");
  // POSIX zone strings count west as positive, so 3:30 here means -03:30, and CET-1 above means
  // +01:00.
  SetTz("<-0330>3:30");
  EXPECT_EQ(FormatLogTime(kTime), "2025-03-05T09:37:31.042-03:30");
  // Within the same second, the next second, and back.
  EXPECT_EQ(FormatLogTime(kTime + 957'000'000), "2025-03-05T09:37:31.999-03:30");
  // 42,999,000 + 958,000,000 ns passes one second by 999,000 ns, so the cached stamp must be
  // rebuilt and the milliseconds restart at 000.
  EXPECT_EQ(FormatLogTime(kTime + 958'000'000), "2025-03-05T09:37:32.000-03:30");
  // One microsecond before the second begins: the stamp must also be rebuilt when time goes
  // backwards.
  EXPECT_EQ(FormatLogTime(kTime - 43'000'000), "2025-03-05T09:37:30.999-03:30");
}

TEST_F(LoggerTime, LineLayout) {
  SetTz("CET-1");
  // The message and the error text are quoted for their blanks; the path needs no quotes, and the
  // integer is written as digits without going through the quoting check.
  EXPECT_EQ(FormatLogLine(kTime, Level::kWarn, "Upload attempt failed",
                          {{"file", "/home/pi/jsons/4711.json"},
                           {"attempt", 1},
                           {"error", "HTTP Error: status code 503, body: Service Unavailable"}}),
            "time=2025-03-05T14:07:31.042+01:00 level=WARN msg=\"Upload attempt failed\" "
            "file=/home/pi/jsons/4711.json attempt=1 "
            "error=\"HTTP Error: status code 503, body: Service Unavailable\"\n");
  // Repeated keys stay, in order.
  EXPECT_EQ(FormatLogLine(kTime, Level::kInfo, "File watcher started", {{"dir", "/a"}, {"dir", "/b"}}),
            "time=2025-03-05T14:07:31.042+01:00 level=INFO msg=\"File watcher started\" dir=/a dir=/b\n");
}

TEST(LoggerQuoting, Values) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"k=v", "\"k=v\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "back\\slash"},
      {"line\nnext\ttab", "\"line\\nnext\\ttab\""},
      {"\x01\x7f", "\"\\x01\\x7f\""},
      {"bad\xFF", "\"bad\\xff\""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"nb\xC2\xA0sp", "\"nb\\u00a0sp\""},
      {"\xE2\x80\xA8", "\"\\u2028\""},
      {"\xF4\x8F\xBF\xBF", "\"\\U0010ffff\""},
      {"\xCD\xB8", "\"\\u0378\""},
      {"HTTP Error: status code 500, body: a\r\nb", "\"HTTP Error: status code 500, body: a\\r\\nb\""},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    AppendLogValue(out, in);
    EXPECT_EQ(out, want) << in;
  }
}

// On a blocking pipe this returns at end of file, so every write end must be closed first or it
// waits forever.
std::string ReadAllFrom(int fd) {
  std::string data;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
  return data;
}

TEST(LoggerWrite, DropsDebugAndNeverInterleavesLines) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  Logger log(p[1]);
  std::string big(10000, 'x');  // lines larger than the pipe's atomic write size
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        log.Debug("dropped");
        log.Info("Line", {{"thread", t}, {"pad", big}});
      }
    });
  }
  std::string data;
  // About 2,000,000 bytes are logged, more than a pipe holds by default, so the writers block
  // until someone reads. The reader must therefore start before they are joined.
  std::thread reader([&] { data = ReadAllFrom(p[0]); });
  for (auto& th : threads) th.join();
  // Nothing may be pending when the descriptor closes: the logger's destructor runs later and
  // would otherwise write to it.
  log.Flush();
  close(p[1]);
  reader.join();
  close(p[0]);
  size_t lines = 0, start = 0;
  while (start < data.size()) {
    size_t end = data.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string line = data.substr(start, end - start);
    EXPECT_NE(line.find("level=INFO msg=Line thread="), std::string::npos);
    EXPECT_EQ(line.find("dropped"), std::string::npos);
    EXPECT_TRUE(line.ends_with(" pad=" + big));
    ++lines;
    start = end + 1;
  }
  // 4 threads times 50 Info calls; the Debug calls fall below the default minimum level.
  EXPECT_EQ(lines, 200u);
}

// What a non-blocking fd holds now.
std::string ReadAvailable(int fd) {
  // An empty non-blocking pipe makes read fail with EAGAIN, which ends the loop although the write
  // end is still open.
  std::string data;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
  return data;
}

// Reads the status text word by word and takes the number after "Threads:"; -1 if that word is not
// found.
int ThreadsNow() {
  std::ifstream in("/proc/self/status");
  std::string key;
  int n = -1;
  while (in >> key) {
    if (key == "Threads:") in >> n;
  }
  return n;
}

// On a loop's thread a turn's INFO lines go out together once the handlers
// that were ready have run, before anything queued after them, with no
// thread of the logger's own; a loop stopped before its flush ran writes
// them when it is destroyed.
TEST(LoggerWrite, LoopThreadWritesOncePerTurn) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
  Logger log(p[1]);
  const int threads = ThreadsNow();
  std::string in_turn, next_turn;
  int threads_in_turn = 0;
  {
    boost::asio::io_context loop;
    boost::asio::post(loop, [&] {
      // The first call finds nothing pending and posts the flush to the loop; the other 29 add to
      // the same batch.
      for (int i = 0; i < 30; ++i) log.Info("Line", {{"n", i}});
      in_turn = ReadAvailable(p[0]);
      threads_in_turn = ThreadsNow();
      // Posted after the flush, so it runs after it and finds the batch in the pipe.
      boost::asio::post(loop, [&] { next_turn = ReadAvailable(p[0]); });
    });
    RunLoggingPerTurn(loop);
  }
  EXPECT_EQ(in_turn, "");
  EXPECT_EQ(threads_in_turn, threads);
  size_t at = 0;
  for (int i = 0; i < 30; ++i) {
    // Starting at the previous match checks the order, and the newline keeps n=1 from matching
    // n=10.
    size_t pos = next_turn.find("msg=Line n=" + std::to_string(i) + "\n", at);
    ASSERT_NE(pos, std::string::npos) << "line " << i << " in: " << next_turn;
    at = pos;
  }
  EXPECT_EQ(std::count(next_turn.begin(), next_turn.end(), '\n'), 30);

  // An optional lets the loop be destroyed at a chosen point, while the logger and the pipe still
  // exist.
  std::optional<boost::asio::io_context> stopped(std::in_place);
  boost::asio::post(*stopped, [&] {
    log.Info("Before stop");
    // run() returns before the flush queued by the line above gets its turn.
    stopped->stop();
  });
  RunLoggingPerTurn(*stopped);
  // Destroying the loop drops the unrun flush, whose destructor writes the line. RunLoggingPerTurn
  // flushed the process logger, not this one.
  stopped.reset();
  EXPECT_NE(ReadAvailable(p[0]).find("msg=\"Before stop\"\n"), std::string::npos);
  close(p[0]);
  close(p[1]);
}

// INFO lines may wait for the end of a loop's turn; a WARN line goes out with
// everything before it before Warn returns, in the order of the calls.
TEST(LoggerWrite, WarnWritesEverythingBeforeItAtOnce) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
  Logger log(p[1]);
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 30; ++i) log.Info("Line", {{"n", i}});
    log.Warn("Last");
    // Emptying the pipe each round also keeps it from filling: a non-blocking write to a full pipe
    // fails, and the logger drops what it could not write.
    std::string data;
    char buf[65536];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
    size_t at = 0;
    for (int i = 0; i < 30; ++i) {
      size_t pos = data.find("msg=Line n=" + std::to_string(i) + "\n", at);
      ASSERT_NE(pos, std::string::npos) << "round " << round << " line " << i;
      at = pos;
    }
    ASSERT_NE(data.find("level=WARN msg=Last\n", at), std::string::npos) << "round " << round;
    // 30 Info lines and the Warn line, with nothing left over from an earlier round.
    EXPECT_EQ(std::count(data.begin(), data.end(), '\n'), 31) << "round " << round;
  }
  close(p[0]);
  close(p[1]);
}

TEST(LoggerWrite, JournalPriorityPrefix) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  {
    Logger log(p[1], Level::kInfo, true);
    log.Warn("w");
    log.Error("e");
    log.Info("i");
  }
  close(p[1]);
  std::string data = ReadAllFrom(p[0]);
  close(p[0]);
  // rfind with position 0 is a prefix test: the priority comes before "time=", at the very start
  // of the line.
  EXPECT_EQ(data.rfind("<4>time=", 0), 0u);
  EXPECT_NE(data.find("\n<3>time="), std::string::npos);
  EXPECT_NE(data.find("\n<6>time="), std::string::npos);
}

TEST(LoggerWrite, JournalStreamMatchesDeviceAndInode) {
  // Any open descriptor will do, as the check compares device and inode numbers and not the kind
  // of file.
  int fd = open("/dev/null", O_WRONLY);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the test's environment, before any thread
  unsetenv("JOURNAL_STREAM");
  EXPECT_FALSE(FdIsJournalStream(fd));
  std::string match = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the test's environment, before any thread
  setenv("JOURNAL_STREAM", match.c_str(), 1);
  EXPECT_TRUE(FdIsJournalStream(fd));
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the test's environment, before any thread
  setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":1").c_str(), 1);
  EXPECT_FALSE(FdIsJournalStream(fd));
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the test's environment, before any thread
  unsetenv("JOURNAL_STREAM");
  close(fd);
}

}  // namespace
}  // namespace yorv
