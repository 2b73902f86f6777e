// Catch-up through the real binary: files written while the daemon was
// stopped or killed, or whose events an overflow lost, are sent; nothing
// else is, and nothing twice. The watched directories are the ordinary
// user's (uid 1000), who must not be able to grow the journal without bound
// or keep the daemon from answering SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "http_server.h"
#include "sandbox.h"

namespace yorv::e2e {
namespace {

namespace fs = std::filesystem;
constexpr auto npos = std::string::npos;
// The least time from one scan's start to the next.
constexpr std::chrono::seconds CatchUpGap() { return std::chrono::seconds(5); }

class CatchUpE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    YORV_REQUIRE_SANDBOX();
    json_ = sb_.UserDir("json");
    pdf_ = sb_.UserDir("pdf");
  }
  void Configure(const std::string& base, bool catch_up = true) {
    sb_.WriteConfig("{\"api_key\":\"k\",\"api_url\":\"" + base + "\",\"json_dir\":\"" + json_ + "\",\"pdf_dir\":\"" +
                    pdf_ + "\",\"catch_up\":" + (catch_up ? "true" : "false") + "}");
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
  size_t JournalLines() {
    const std::string text = Journal();
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  // `shell` as the user, from the data directory.
  void User(const std::string& shell) { ASSERT_EQ(sb_.AsUser("cd " + sb_.DataDir() + " && " + shell), 0) << shell; }
  // Fills the daemon's event queue while it is stopped, so that it
  // overflows; `meanwhile` runs then, and its events are lost.
  void Overflow(Daemon& d, const std::function<void()>& meanwhile = {}) {
    d.Signal(SIGSTOP);
    const long names = QueueLimit() / 2 + 1000;  // create and delete: two events each
    for (long i = 0; i < names; ++i) {
      const std::string p = json_ + "/o" + std::to_string(i) + ".tmp";
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
      ::unlink(p.c_str());
    }
    if (meanwhile) meanwhile();
    d.Signal(SIGCONT);
  }
  static long QueueLimit() { return std::stol(ReadText("/proc/sys/fs/inotify/max_queued_events")); }
  // The files the server got, by the file name in a PDF or the incident
  // id of a JSON body ("id" for {"casenumber":"id"}).
  static std::multiset<std::string> Got(const TestHttpServer& server) {
    std::multiset<std::string> got;
    for (const HttpExchange& ex : server.Requests()) {
      const size_t name_at = ex.body.find("filename=\"");
      const size_t id_at = ex.body.find("\"incidentId\":\"");
      if (name_at != npos) {
        got.insert(ex.body.substr(name_at + 10, ex.body.find('"', name_at + 10) - name_at - 10));
      } else if (id_at != npos) {
        got.insert(ex.body.substr(id_at + 14, ex.body.find('"', id_at + 14) - id_at - 14));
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
  Configure(server.Base(), false);
  auto d = Start();
  std::this_thread::sleep_for(2500ms);
  Stop(d);
  EXPECT_FALSE(fs::exists(sb_.VarLibDir() + "/yorv-connect"));
  EXPECT_EQ(server.Count(), 0u);

  // First start with it on: what is there counts as sent.
  Configure(server.Base());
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
  Configure(server.Base());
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
  EXPECT_NE(
      warns[0].find("msg=\"Catch-up journal: damaged records ignored\" file=/var/lib/yorv-connect/finished count=1"),
      npos)
      << warns[0];
  EXPECT_EQ(Got(server), (std::multiset<std::string>{"torn"}));
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(20s), 0);
  EXPECT_TRUE(Journal().ends_with("\n"));
}

TEST_F(CatchUpE2E, KilledMidBurstLosesNothing) {
  // Answers slow enough that the burst is still arriving when the kill
  // comes on a busy machine (seven rounds of 64 requests), and fast enough
  // (under 50 ms) that the request slots do not open all at once.
  TestHttpServer server([](const HttpExchange&, size_t) {
    HttpReply r;
    r.delay = 30ms;
    return r;
  });
  Configure(server.Base());
  auto d = Start();
  ASSERT_TRUE(d->WaitForLine("files=0", 5s)) << d->Output();
  constexpr int kFiles = 400;
  for (int i = 0; i < kFiles; ++i) Write(json_ + "/b" + std::to_string(i) + ".json", std::to_string(i));
  ASSERT_TRUE(d->WaitForLine("msg=\"Upload finished\"", 30s, 20)) << d->Output().substr(0, 4096);
  d->Signal(SIGKILL);
  d->Wait(10s);
  // Requests already in the server's socket buffers are still read after
  // the kill, on a busy machine well after it.
  ASSERT_TRUE(server.WaitForNoConnections(10s));
  const size_t before = server.Count();
  EXPECT_LT(before, size_t(kFiles)) << "the kill came after the burst";
  // The files the first run reported finished, by id.
  std::set<std::string> finished;
  const std::string named = "file=" + json_ + "/b";
  for (const std::string& line : d->LinesWith("msg=\"Upload finished\"")) {
    const size_t at = line.find(named);
    ASSERT_NE(at, std::string::npos) << line;
    const size_t from = at + named.size();
    finished.insert(line.substr(from, line.find(".json", from) - from));
  }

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
  // Resent at most what was in flight or unrecorded at the kill: the second
  // run sends no file twice.
  const auto all = server.Requests();
  std::map<std::string, int> again;
  for (size_t i = before; i < all.size(); ++i) ++again[all[i].body];
  std::erase_if(again, [](const auto& entry) { return entry.second == 1; });
  EXPECT_TRUE(again.empty()) << again.size() << " sent twice after the restart, such as " << again.begin()->first
                             << "\n"
                             << d->Output().substr(0, 4096);
  // A file reported finished was on record: the second run does not send it.
  const std::string id_key = "\"incidentId\":\"";
  for (size_t i = before; i < all.size(); ++i) {
    const size_t at = all[i].body.find(id_key);
    ASSERT_NE(at, std::string::npos) << all[i].body;
    const size_t from = at + id_key.size();
    const std::string id = all[i].body.substr(from, all[i].body.find('"', from) - from);
    EXPECT_EQ(finished.count(id), 0u) << "b" << id << ".json was reported finished, and was sent again";
  }
  EXPECT_EQ(d->LinesWith("msg=\"Catch-up journal: damaged records ignored\"").size(), 0u);
}

TEST_F(CatchUpE2E, FilesWhoseEventsAnOverflowLostAreSent) {
  const long limit = QueueLimit();
  if (limit > 1000000) GTEST_SKIP() << "fs.inotify.max_queued_events is " << limit << ": too many files to overflow";
  TestHttpServer server;
  Configure(server.Base());
  auto d = Start();
  ASSERT_TRUE(d->WaitForLine("files=0", 5s)) << d->Output();

  // The queue is full: the events of these files are lost.
  Overflow(*d, [&] {
    for (int i = 0; i < 3; ++i) Write(json_ + "/lost" + std::to_string(i) + ".json", "lost" + std::to_string(i));
  });

  ASSERT_TRUE(d->WaitForLine("msg=\"Watcher error\"", 30s)) << d->Output().substr(0, 4096);
  ASSERT_TRUE(d->WaitForLine("msg=\"Upload finished\"", 30s, 3)) << d->Output().substr(0, 4096);
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(Got(server), (std::multiset<std::string>{"lost0", "lost1", "lost2"}));
  EXPECT_EQ(d->LinesWith("msg=\"Catch-up scan\" files=3").size(), 1u) << d->Output().substr(0, 4096);
}

// Overflow after overflow: one scan at once and one more later, however
// many; each lost file goes once, although each answer takes a while (a
// scan that re-armed a file in flight would send it again).
TEST_F(CatchUpE2E, OverflowStormScansAtMostOnceNowAndOnceLater) {
  const long limit = QueueLimit();
  if (limit > 1000000) GTEST_SKIP() << "fs.inotify.max_queued_events is " << limit << ": too many files to overflow";
  TestHttpServer server([](const HttpExchange&, size_t) {
    HttpReply r;
    r.delay = 1500ms;
    return r;
  });
  Configure(server.Base());
  auto d = Start();
  ASSERT_TRUE(d->WaitForLine("msg=\"Catch-up scan\" files=0", 5s)) << d->Output();
  constexpr int kOverflows = 6;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kOverflows; ++i) {
    Overflow(*d, [&] { Write(json_ + "/lost" + std::to_string(i) + ".json", "lost" + std::to_string(i)); });
    ASSERT_TRUE(d->WaitForLine("msg=\"Watcher error\"", 30s, i + 1)) << d->Output().substr(0, 4096);
  }
  const auto storm = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(d->WaitForLine("msg=\"Upload finished\"", 60s, kOverflows)) << d->Output().substr(0, 4096);
  std::this_thread::sleep_for(CatchUpGap() + 4s);  // a later scan, its quiet period and answer
  std::multiset<std::string> want;
  for (int i = 0; i < kOverflows; ++i) want.insert("lost" + std::to_string(i));
  EXPECT_EQ(Got(server), want);
  // The scan at start, one for the first overflow, then one per gap at most.
  const size_t scans = d->LinesWith("msg=\"Catch-up scan\"").size();
  EXPECT_LE(scans, 1 + 2 + static_cast<size_t>(storm / CatchUpGap())) << d->Output().substr(0, 4096);
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(20s), 0);
}

// An overflow scan while a file waits between attempts leaves it alone: the
// task that holds it sends it, once.
TEST_F(CatchUpE2E, FileInBackOffIsNotSentAgainByAScan) {
  const long limit = QueueLimit();
  if (limit > 1000000) GTEST_SKIP() << "fs.inotify.max_queued_events is " << limit << ": too many files to overflow";
  TestHttpServer server([](const HttpExchange&, size_t index) {
    HttpReply r;
    if (index < 3) r.status = 500;  // attempts 1-3; the 4th, 7 s after the 1st, is taken
    return r;
  });
  Configure(server.Base());
  auto d = Start();
  ASSERT_TRUE(d->WaitForLine("msg=\"Catch-up scan\" files=0", 5s)) << d->Output();
  Write(json_ + "/slow.json", "slow");
  ASSERT_TRUE(d->WaitForLine("msg=\"Upload attempt failed\" file=" + json_ + "/slow.json attempt=1", 20s))
      << d->Output();
  Overflow(*d);
  ASSERT_TRUE(d->WaitForLine("msg=\"Watcher error\"", 30s)) << d->Output().substr(0, 4096);
  ASSERT_TRUE(d->WaitForLine("msg=\"Catch-up scan\"", 30s, 2)) << d->Output().substr(0, 4096);
  ASSERT_TRUE(d->WaitForLine("msg=\"Upload finished\" file=" + json_ + "/slow.json", 30s)) << d->Output();
  std::this_thread::sleep_for(4s);  // a second task would have sent it by now
  EXPECT_EQ(Got(server), (std::multiset<std::string>{"slow", "slow", "slow", "slow"}));
  EXPECT_EQ(d->LinesWith("msg=\"Upload finished\"").size(), 1u) << d->Output().substr(0, 4096);
  EXPECT_EQ(d->LinesWith("msg=\"Catch-up scan\" files=0").size(), 2u) << d->Output().substr(0, 4096);
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(20s), 0);
}

// While the user writes as fast as they can and the queue overflows, the
// daemon still answers SIGTERM at once: scans run beside the event loop,
// whose reads give way to the signal.
TEST_F(CatchUpE2E, SigtermIsAnsweredDuringAWriteStorm) {
  const long limit = QueueLimit();
  if (limit > 1000000) GTEST_SKIP() << "fs.inotify.max_queued_events is " << limit << ": too many files to overflow";
  // Enough files that one scan takes longer than the storm needs to fill
  // the queue again.
  constexpr int kFiles = 50000;
  User("cd json && seq 1 " + std::to_string(kFiles) + " | sed 's/$/.json/' | xargs touch");
  TestHttpServer server;
  Configure(server.Base());
  auto d = Start();
  ASSERT_TRUE(d->WaitForLine("files already present are not sent\" files=" + std::to_string(kFiles), 30s))
      << d->Output();
  ASSERT_TRUE(d->WaitForLine("msg=\"Catch-up scan\" files=0", 30s)) << d->Output();

  // The storm: one-byte writes alternating between two files (so that no
  // event merges with the one before), for 20 s at most.
  std::atomic<bool> storming{true};
  std::atomic<long> made{0};
  std::thread writer([&] {
    int fds[2];
    for (int i = 0; i < 2; ++i) {
      fds[i] = ::open((json_ + "/storm" + std::to_string(i) + ".tmp").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    }
    const auto until = std::chrono::steady_clock::now() + 20s;
    for (long i = 0; storming && fds[0] >= 0 && fds[1] >= 0; ++i) {
      if (i % 1024 == 0 && std::chrono::steady_clock::now() > until) break;
      if (::pwrite(fds[i % 2], "x", 1, 0) != 1) break;
      ++made;
    }
    for (int fd : fds) ::close(fd);
  });
  // Stopped until its queue overflows, so the storm starts with an overflow.
  d->Signal(SIGSTOP);
  while (made < limit + 1000) std::this_thread::sleep_for(10ms);
  d->Signal(SIGCONT);
  const bool overflowed = d->WaitForLine("msg=\"Watcher error\"", 10s);
  std::this_thread::sleep_for(1s);
  d->Signal(SIGTERM);
  const bool answered = d->WaitForLine("msg=\"Shutdown signal received", 5s);
  storming = false;
  writer.join();
  const std::string out = d->Output();
  const std::string tail = out.substr(out.size() - std::min<size_t>(out.size(), 4096));
  EXPECT_TRUE(overflowed) << tail;
  EXPECT_TRUE(answered) << "SIGTERM not answered within 5 s during the storm (" << made << " writes)\n" << tail;
  EXPECT_EQ(d->Wait(20s), 0) << tail;
}

// The user rewrites the same files again and again: the journal keeps
// within twice the files that are there, and the entries of files removed
// or moved away go.
TEST_F(CatchUpE2E, JournalStaysWithinTwiceTheFilesThatExist) {
  TestHttpServer server;
  Configure(server.Base());
  auto d = Start();
  ASSERT_TRUE(d->WaitForLine("msg=\"Catch-up scan\" files=0", 5s)) << d->Output();
  constexpr int kFiles = 300;
  constexpr int kRounds = 3;
  for (int round = 1; round <= kRounds; ++round) {
    User("cd json && for i in $(seq 1 " + std::to_string(kFiles) +
         "); do echo '{\"casenumber\":\"'$i'\"}' > $i.json; done");
    ASSERT_TRUE(d->WaitForLine("msg=\"Upload finished\"", 60s, kFiles * round)) << d->Output().substr(0, 4096);
  }
  EXPECT_LE(JournalLines(), size_t(2 * kFiles));

  // 150 removed, 50 moved away: 100 stay.
  User(
      "mkdir away && cd json && for i in $(seq 1 150); do rm $i.json; done && "
      "for i in $(seq 151 200); do mv $i.json ../away/; done");
  size_t lines = JournalLines();
  for (auto until = std::chrono::steady_clock::now() + 20s; lines > 2 * 128 && std::chrono::steady_clock::now() < until;
       lines = JournalLines()) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LE(lines, size_t(2 * 128)) << "a journal of 100 files compacts at 256 lines";
  Stop(d);
  // The next start finds exactly the files that are there.
  d = Start();
  ASSERT_TRUE(d->WaitForLine("msg=\"Catch-up scan\" files=0", 10s)) << d->Output();
  Stop(d);
  EXPECT_EQ(JournalLines(), 100u);
  EXPECT_EQ(server.Count(), size_t(kFiles * kRounds));
}

// The journal is read a line at a time: a huge file of one damaged line (a
// sparse 256 MiB, no disk) costs no memory, only a WARN.
TEST_F(CatchUpE2E, HugeJournalIsReadInBoundedMemory) {
  TestHttpServer server;
  Configure(server.Base());
  const std::string dir = sb_.VarLibDir() + "/yorv-connect";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  WriteText(dir + "/finished", "", 0600);
  fs::resize_file(dir + "/finished", 256 << 20);
  auto d = Start();
  ASSERT_TRUE(d->WaitForLine("msg=\"Catch-up scan\" files=0", 30s)) << d->Output();
  ExpectPeakRssBelow(d->Pid(), 48 << 10);
  EXPECT_EQ(d->LinesWith("msg=\"Catch-up journal: damaged records ignored\" file=/var/lib/yorv-connect/finished "
                         "count=1")
                .size(),
            1u)
      << d->Output();
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(20s), 0);
  EXPECT_EQ(Journal(), "");
}

// The journal decides which files are never sent: a directory for it that
// anyone but root could change turns catch-up off for the run, with an
// ERROR; the daemon goes on as without it, and writes nothing there.
TEST_F(CatchUpE2E, JournalDirectoryMustBeRootsPrivateDirectory) {
  TestHttpServer server;
  Configure(server.Base());
  const std::string dir = sb_.VarLibDir() + "/yorv-connect";
  const std::string elsewhere = sb_.DataDir() + "/elsewhere";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string error;
  };
  const Case cases[] = {
      {"the user's",
       [&] {
         fs::create_directory(dir);
         fs::permissions(dir, fs::perms::owner_all);
         ASSERT_EQ(::chown(dir.c_str(), kUserUid, kUserGid), 0);
       },
       "/var/lib/yorv-connect is owned by uid 1000, not root"},
      {"open to others",
       [&] {
         fs::create_directory(dir);
         fs::permissions(dir, fs::perms(0755));
       },
       "/var/lib/yorv-connect has mode 0755, not 0700"},
      {"a link to a private directory",
       [&] {
         fs::create_directory(elsewhere);
         fs::permissions(elsewhere, fs::perms::owner_all);
         fs::create_directory_symlink(elsewhere, dir);
       },
       "/var/lib/yorv-connect is a symbolic link, not a directory"},
      {"a file", [&] { WriteText(dir, "", 0600); }, "/var/lib/yorv-connect is not a directory"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::remove_all(elsewhere);
    c.make();
    Write(json_ + "/before" + std::to_string(n) + ".json", "before");
    auto d = Start();
    ASSERT_TRUE(d->WaitForLine("level=ERROR", 5s)) << d->Output();
    const auto errors = d->LinesWith("level=ERROR");
    ASSERT_EQ(errors.size(), 1u) << d->Output();
    EXPECT_NE(errors[0].find("msg=\"Catch-up journal unavailable, catch-up is off\" error=\"" + c.error + "\""), npos)
        << errors[0];
    Write(json_ + "/after" + std::to_string(n) + ".json", "after" + std::to_string(n));
    ASSERT_TRUE(d->WaitForLine("msg=\"Upload finished\"", 20s)) << d->Output();
    d->Signal(SIGTERM);
    EXPECT_EQ(d->Wait(20s), 0);
    EXPECT_TRUE(d->LinesWith("Catch-up scan").empty()) << d->Output();
    EXPECT_FALSE(Exists(dir + "/finished"));
    EXPECT_FALSE(Exists(elsewhere + "/finished"));
    ++n;
  }
  std::multiset<std::string> want;
  for (int i = 0; i < n; ++i) want.insert("after" + std::to_string(i));
  EXPECT_EQ(Got(server), want);
}

}  // namespace
}  // namespace yorv::e2e
