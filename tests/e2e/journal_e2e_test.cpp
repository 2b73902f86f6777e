// Journal priorities through the real binary: when JOURNAL_STREAM names the
// device and inode of the daemon's standard output, every line starts with
// the syslog priority of its level; otherwise the lines are left as they are.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <regex>

#include "http_server.h"
#include "sandbox.h"

namespace yorv::e2e {
namespace {

namespace fs = std::filesystem;

// The shell that execs the daemon computes the value, so it can name the
// very pipe the daemon inherits as standard output ($$ becomes the daemon).
const char kStdoutId[] = "$(stat -L -c %d:%i /proc/$$/fd/1)";

const std::regex kLine(
    R"(^(<(\d)>)?time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=(DEBUG|INFO|WARN|ERROR) (msg=.*)$)");

struct Parsed {
  bool has_prefix = false;
  int priority = -1;
  std::string level;
  std::string rest;  // from msg= on: what stays the same between runs
};

Parsed Parse(const std::string& line) {
  std::smatch m;
  Parsed p;
  EXPECT_TRUE(std::regex_match(line, m, kLine)) << "not a log line: " << line;
  if (m.empty()) return p;
  p.has_prefix = m[1].matched;
  if (p.has_prefix) p.priority = std::stoi(m[2]);
  p.level = m[4];
  p.rest = m[5];
  return p;
}

class JournalE2E : public ::testing::Test {
 protected:
  void SetUp() override { YORV_REQUIRE_SANDBOX(); }

  // `journal_stream`: a shell word for JOURNAL_STREAM; empty leaves it unset.
  std::unique_ptr<Daemon> StartDaemon(const std::string& journal_stream) {
    if (journal_stream.empty()) return sb_.Start({"daemon"});
    RunOptions o;
    o.binary = "/bin/sh";
    return sb_.Start({"-c", "export JOURNAL_STREAM=\"" + journal_stream + "\"; exec \"$0\" daemon", YORV_BINARY}, o);
  }

  // A daemon without configuration logs INFO, then ERROR, and exits 1.
  std::vector<std::string> FailedStartLines(const std::string& journal_stream) {
    auto d = StartDaemon(journal_stream);
    EXPECT_EQ(d->Wait(10s), 1) << d->Output();
    auto lines = d->Lines();
    EXPECT_EQ(lines.size(), 2u) << d->Output();
    return lines;
  }

  Sandbox sb_;
};

const std::map<std::string, int> kSyslogPriority = {{"DEBUG", 7}, {"INFO", 6}, {"WARN", 4}, {"ERROR", 3}};

TEST_F(JournalE2E, PriorityPrefixWhenStdoutIsTheJournal) {
  // Start-up failure: INFO and ERROR; the text after the prefix is the plain line.
  auto plain = FailedStartLines("");
  auto journal = FailedStartLines(kStdoutId);
  ASSERT_EQ(journal.size(), plain.size());
  for (size_t i = 0; i < journal.size(); ++i) {
    Parsed j = Parse(journal[i]), p = Parse(plain[i]);
    EXPECT_TRUE(j.has_prefix) << journal[i];
    EXPECT_EQ(j.priority, kSyslogPriority.at(j.level)) << journal[i];
    EXPECT_EQ(j.rest, p.rest);
  }
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].rfind("<6>time=", 0), 0u) << journal[0];
  EXPECT_EQ(journal[1].rfind("<3>time=", 0), 0u) << journal[1];

  // A running daemon whose first upload attempt fails: INFO and WARN records.
  const std::string dir = sb_.DataDir() + "/json";
  fs::create_directories(dir);
  TestHttpServer server([](const HttpExchange&, size_t index) {
    HttpReply r;
    if (index == 0) {
      r.status = 503;
      r.body = "Service Unavailable";
    }
    return r;
  });
  sb_.WriteConfig(R"({"api_key":"k-journal","api_url":")" + server.Base() + R"(","json_dir":")" + dir + R"("})");
  auto d = StartDaemon(kStdoutId);
  ASSERT_TRUE(d->WaitForLine("msg=\"File watcher started\"", 10s)) << d->Output();
  WriteText(dir + "/1.json", R"({"casenumber":1})");
  ASSERT_TRUE(d->WaitForLine("msg=\"Upload finished\"", 15s)) << d->Output();
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(10s), 0) << d->Output();

  std::map<std::string, int> seen;
  for (const auto& line : d->Lines()) {
    Parsed p = Parse(line);
    EXPECT_TRUE(p.has_prefix) << line;
    EXPECT_EQ(p.priority, kSyslogPriority.at(p.level)) << line;
    ++seen[p.level];
  }
  EXPECT_GT(seen["INFO"], 0) << d->Output();
  EXPECT_EQ(d->LinesWith("<4>time=").size(), 1u) << d->Output();
  EXPECT_EQ(d->LinesWith("level=WARN msg=\"Upload attempt failed\"").size(), 1u) << d->Output();
}

TEST_F(JournalE2E, LinesUnchangedWhenStdoutIsNotTheJournal) {
  const struct {
    const char* what;
    std::string value;
  } cases[] = {
      {"unset", ""},
      {"another pipe (stdin)", "$(stat -L -c %d:%i /proc/$$/fd/0)"},
      {"stdout's inode on another device", "$(( $(stat -L -c %d /proc/$$/fd/1) + 1 )):$(stat -L -c %i /proc/$$/fd/1)"},
      {"not a device:inode pair", "journal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& line : FailedStartLines(c.value)) {
      EXPECT_FALSE(Parse(line).has_prefix) << line;
      EXPECT_EQ(line.rfind("time=", 0), 0u) << line;
    }
  }
}

}  // namespace
}  // namespace yorv::e2e
