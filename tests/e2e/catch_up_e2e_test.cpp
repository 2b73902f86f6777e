// Catch-up through the real binary: files written while the daemon was
// stopped or killed, or whose events an overflow lost, are sent; nothing
// else is, and nothing twice.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "http_server.h"
#include "sandbox.h"

namespace yorv::e2e {
namespace {

namespace fs = std::filesystem;
constexpr auto npos = std::string::npos;

class CatchUpE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    YORV_REQUIRE_SANDBOX();
    json_ = sb_.DataDir() + "/json";
    pdf_ = sb_.DataDir() + "/pdf";
    fs::create_directories(json_);
    fs::create_directories(pdf_);
  }
  void Configure(const std::string& base, bool catch_up = true) {
    sb_.WriteConfig("{\"api_key\":\"k\",\"api_url\":\"" + base + "\",\"json_dir\":\"" + json_ +
                    "\",\"pdf_dir\":\"" + pdf_ + "\",\"catch_up\":" + (catch_up ? "true" : "false") + "}");
  }
  std::unique_ptr<Daemon> Start() {
    auto d = sb_.Start({"daemon"});
    EXPECT_TRUE(d->WaitForLine("msg=\"File watcher started\"", 20s)) << d->Output();
    return d;
  }
  void Stop(std::unique_ptr<Daemon>& d) {
    d->Signal(SIGTERM);
    EXPECT_EQ(d->Wait(20s), 0) << d->Output();
    EXPECT_EQ(d->LinesWith("level=ERROR").size() + d->LinesWith("level=WARN").size(), 0u) << d->Output();
  }
  std::string Journal() { return ReadText(sb_.VarLibDir() + "/yorv-connect/finished"); }
  // The files the server got, by the file name in a PDF or the incident
  // id of a JSON body ("id" for {"casenumber":"id"}).
  static std::multiset<std::string> Got(const TestHttpServer& server) {
    std::multiset<std::string> got;
    for (const HttpExchange& ex : server.Requests()) {
      size_t at = ex.body.find("filename=\"");
      if (at != npos) {
        got.insert(ex.body.substr(at + 10, ex.body.find('"', at + 10) - at - 10));
      } else if ((at = ex.body.find("\"incidentId\":\"")) != npos) {
        got.insert(ex.body.substr(at + 14, ex.body.find('"', at + 14) - at - 14));
      }
    }
    return got;
  }
  void Write(const std::string& path, const std::string& id) { WriteText(path, "{\"casenumber\":\"" + id + "\"}"); }

  Sandbox sb_;
  std::string json_, pdf_;
};

TEST_F(CatchUpE2E, OnlyWhatChangedWhileStoppedIsSentOnce) {
  TestHttpServer server;
  Write(json_ + "/old.json", "old");
  Write(json_ + "/same.json", "same");
  WriteText(pdf_ + "/old.pdf", "%PDF-1.4 old");
  WriteText(json_ + "/notes.txt", "{}");

  // Off: no journal, no scan.
  Configure(server.base(), false);
  auto d = Start();
  std::this_thread::sleep_for(2500ms);
  Stop(d);
  EXPECT_FALSE(fs::exists(sb_.VarLibDir() + "/yorv-connect"));
  EXPECT_EQ(server.Count(), 0u);

  // First start with it on: what is there counts as sent.
  Configure(server.base());
  d = Start();
  ASSERT_TRUE(d->WaitForLine("msg=\"Catch-up journal started; files already present are not sent\" files=3", 5s))
      << d->Output();
  EXPECT_EQ(FileMode(sb_.VarLibDir() + "/yorv-connect"), 0700u);
  std::this_thread::sleep_for(2500ms);
  Stop(d);
  EXPECT_EQ(server.Count(), 0u);

  // Stopped: one file is new, one changes (same size, later time), one
  // changes size.
  Write(json_ + "/new.json", "new");
  std::this_thread::sleep_for(20ms);
  Write(json_ + "/same.json", "SAME");
  WriteText(pdf_ + "/old.pdf", "%PDF-1.4 old, longer");
  d = Start();
  ASSERT_TRUE(d->WaitForLine("msg=\"Upload finished\"", 20s, 3)) << d->Output();
  // Each is in the journal before it is reported finished.
  for (const std::string& f : {json_ + "/new.json", json_ + "/same.json", pdf_ + "/old.pdf"}) {
    EXPECT_NE(Journal().find(f + "\t"), npos) << f;
  }
  std::this_thread::sleep_for(2500ms);
  Stop(d);
  EXPECT_EQ(d->LinesWith("msg=\"Catch-up scan\" files=3").size(), 1u) << d->Output();
  EXPECT_EQ(Got(server), (std::multiset<std::string>{"new", "SAME", "old.pdf"}));

  // Nothing new: nothing sent; a file removed meanwhile leaves the journal.
  fs::remove(json_ + "/old.json");
  d = Start();
  std::this_thread::sleep_for(3s);
  Stop(d);
  EXPECT_EQ(server.Count(), 3u);
  EXPECT_EQ(d->LinesWith("msg=\"Catch-up scan\" files=0").size(), 1u) << d->Output();
  EXPECT_EQ(Journal().find("old.json"), npos);
  EXPECT_NE(Journal().find(json_ + "/same.json\t"), npos);
}

// A record cut short (a crash while writing it) is skipped with a WARN: its
// file is sent again, the whole records still count.
TEST_F(CatchUpE2E, TornLastRecord) {
  TestHttpServer server;
  Configure(server.base());
  Write(json_ + "/kept.json", "kept");
  Write(json_ + "/torn.json", "torn");
  auto d = Start();
  ASSERT_TRUE(d->WaitForLine("files already present are not sent\" files=2", 5s)) << d->Output();
  Stop(d);
  // Only kept.json's record stays whole.
  const std::string whole = Journal();
  const size_t at = whole.find(json_ + "/torn.json\t");
  ASSERT_NE(at, npos) << whole;
  const size_t end = whole.find('\n', at);
  std::string text = whole.substr(0, at) + whole.substr(end + 1) + whole.substr(at, end - at - 3);
  WriteText(sb_.VarLibDir() + "/yorv-connect/finished", text, 0600);

  d = Start();
  ASSERT_TRUE(d->WaitForLine("msg=\"Upload finished\" file=" + json_ + "/torn.json", 20s)) << d->Output();
  std::this_thread::sleep_for(2500ms);
  auto warns = d->LinesWith("level=WARN");
  ASSERT_EQ(warns.size(), 1u) << d->Output();
  EXPECT_NE(warns[0].find("msg=\"Catch-up journal: damaged records ignored\" file=/var/lib/yorv-connect/finished count=1"),
            npos)
      << warns[0];
  EXPECT_EQ(Got(server), (std::multiset<std::string>{"torn"}));
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(20s), 0);
  EXPECT_TRUE(Journal().ends_with("\n"));
}

TEST_F(CatchUpE2E, KilledMidBurstLosesNothing) {
  TestHttpServer server([](const HttpExchange&, size_t) {
    HttpReply r;
    r.delay = 5ms;
    return r;
  });
  Configure(server.base());
  auto d = Start();
  ASSERT_TRUE(d->WaitForLine("files=0", 5s)) << d->Output();
  constexpr int kFiles = 400;
  for (int i = 0; i < kFiles; ++i) Write(json_ + "/b" + std::to_string(i) + ".json", std::to_string(i));
  ASSERT_TRUE(d->WaitForLine("msg=\"Upload finished\"", 30s, 20)) << d->Output().substr(0, 4096);
  d->Signal(SIGKILL);
  d->Wait(10s);
  const size_t before = server.Count();
  EXPECT_LT(before, size_t(kFiles)) << "the kill came after the burst";

  d = Start();
  std::set<std::string> got;
  for (auto until = std::chrono::steady_clock::now() + 60s;
       got.size() < kFiles && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(200ms);
    auto all = Got(server);
    got = std::set<std::string>(all.begin(), all.end());
  }
  EXPECT_EQ(got.size(), size_t(kFiles));
  std::this_thread::sleep_for(2500ms);
  Stop(d);
  // Resent at most what was in flight or unrecorded at the kill.
  EXPECT_LE(server.Count(), size_t(kFiles) + before) << d->Output().substr(0, 4096);
  EXPECT_EQ(d->LinesWith("msg=\"Catch-up journal: damaged records ignored\"").size(), 0u);
}

TEST_F(CatchUpE2E, FilesWhoseEventsAnOverflowLostAreSent) {
  long limit = std::stol(ReadText("/proc/sys/fs/inotify/max_queued_events"));
  if (limit > 1000000) GTEST_SKIP() << "fs.inotify.max_queued_events is " << limit << ": too many files to overflow";
  TestHttpServer server;
  Configure(server.base());
  auto d = Start();
  ASSERT_TRUE(d->WaitForLine("files=0", 5s)) << d->Output();

  d->Signal(SIGSTOP);
  const long names = limit / 2 + 1000;  // create and delete: two events each
  for (long i = 0; i < names; ++i) {
    const std::string p = json_ + "/o" + std::to_string(i) + ".tmp";
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ::unlink(p.c_str());
  }
  // The queue is full: these events are lost.
  for (int i = 0; i < 3; ++i) Write(json_ + "/lost" + std::to_string(i) + ".json", "lost" + std::to_string(i));
  d->Signal(SIGCONT);

  ASSERT_TRUE(d->WaitForLine("msg=\"Watcher error\"", 30s)) << d->Output().substr(0, 4096);
  ASSERT_TRUE(d->WaitForLine("msg=\"Upload finished\"", 30s, 3)) << d->Output().substr(0, 4096);
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(Got(server), (std::multiset<std::string>{"lost0", "lost1", "lost2"}));
  EXPECT_EQ(d->LinesWith("msg=\"Catch-up scan\" files=3").size(), 1u) << d->Output().substr(0, 4096);
}

}  // namespace
}  // namespace yorv::e2e
