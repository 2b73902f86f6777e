// The daemon under faults, through the real binary: a server that resets,
// closes, floods, stalls or goes away; watched and quarantine directories
// that disappear or turn read-only; a kernel event queue that overflows;
// signals during start-up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "http_server.h"
#include "sandbox.h"

namespace yorv::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char kKey[] = "key-5e4d3c2b1a09";
constexpr auto npos = std::string::npos;

// One daemon in a sandbox of its own, watching json/ and pdf/, with a
// quarantine directory.
struct Node {
  Sandbox sb;
  const std::string json = sb.DataDir() + "/json";
  const std::string pdf = sb.DataDir() + "/pdf";
  const std::string quarantine = sb.DataDir() + "/quarantine";
  std::unique_ptr<Daemon> d;

  Node() {
    fs::create_directories(json);
    fs::create_directories(pdf);
  }
  ~Node() {
    if (d) {
      EXPECT_EQ(d->Output().find(kKey), npos) << "the key was logged";
    }
  }
  void Configure(const std::string& base) {
    sb.WriteConfig(std::string("{\"api_key\":\"") + kKey + "\",\"api_url\":\"" + base + "\",\"json_dir\":\"" + json +
                   "\",\"pdf_dir\":\"" + pdf + "\",\"quarantine_dir\":\"" + quarantine + "\"}");
  }
  bool Start(const std::string& base) {
    Configure(base);
    d = sb.Start({"daemon"});
    return d->WaitForLine("msg=\"File watcher started\"", 20s);
  }
  size_t Count(const std::string& needle) const { return d->LinesWith(needle).size(); }
  std::vector<std::string> Warns(const std::string& file) const {
    return d->LinesWith("msg=\"Upload attempt failed\" file=" + file + " ");
  }
  bool Delivered(const std::string& file, std::chrono::milliseconds timeout) const {
    return d->WaitForLine("msg=\"Upload finished\" file=" + file + " status=uploaded", timeout);
  }
};

class FaultsE2E : public ::testing::Test {
 protected:
  void SetUp() override { YORV_REQUIRE_SANDBOX(); }
};

TEST_F(FaultsE2E, ConnectionResetMidRequestIsRetriedUntilTheServerRecovers) {
  std::atomic<int> json_requests{0};
  TestHttpServer server([&](const HttpExchange& ex, size_t) {
    HttpReply r;
    r.reset = ex.target == "/api/incident/generic" && json_requests++ < 2;  // after the whole request
    return r;
  });
  server.CutBodies(64 * 1024, 2);  // the PDF's first two requests, while its body is still coming
  Node n;
  ASSERT_TRUE(n.Start(server.Base())) << n.d->Output();
  const std::string content = "%PDF-1.4\n" + std::string(4 << 20, 'p');
  WriteText(n.pdf + "/big.pdf", content);
  std::ofstream(n.json + "/r.json") << R"({"casenumber":7})";

  ASSERT_TRUE(n.Delivered(n.json + "/r.json", 30s)) << n.d->Output();
  ASSERT_TRUE(n.Delivered(n.pdf + "/big.pdf", 30s)) << n.d->Output();
  const std::pair<std::string, std::string> files[] = {{n.json + "/r.json", "/api/incident/generic"},
                                                       {n.pdf + "/big.pdf", "/api/inicdent/pdf"}};
  for (const auto& [file, endpoint] : files) {
    auto warns = n.Warns(file);
    ASSERT_EQ(warns.size(), 2u) << n.d->Output();
    for (int i = 0; i < 2; ++i) {
      EXPECT_NE(warns[i].find("attempt=" + std::to_string(i + 1) + " error=\"POST " + server.Base() + endpoint + ": "),
                npos)
          << warns[i];
    }
  }
  EXPECT_EQ(server.BodiesCut(), 2);
  EXPECT_EQ(json_requests.load(), 3);
  size_t pdfs = 0;
  for (const HttpExchange& ex : server.Requests()) {
    if (ex.target != "/api/inicdent/pdf") continue;
    ++pdfs;
    EXPECT_NE(ex.body.find(content), npos) << "the retried body arrives whole";
  }
  EXPECT_EQ(pdfs, 1u);
  EXPECT_EQ(n.Count("level=ERROR"), 0u) << n.d->Output();
}

// The server ends every connection after its answer, half of them without
// a word; a later upload must open a fresh one instead of failing on the
// dead one.
TEST_F(FaultsE2E, ConnectionsTheServerClosedAreNotReused) {
  TestHttpServer server([](const HttpExchange&, size_t index) {
    HttpReply r;
    (index % 2 == 0 ? r.close_quietly : r.close) = true;
    return r;
  });
  Node n;
  ASSERT_TRUE(n.Start(server.Base())) << n.d->Output();
  for (int i = 0; i < 4; ++i) {
    std::ofstream(n.json + "/k" + std::to_string(i) + ".json") << "{\"casenumber\":" << i << "}";
    std::this_thread::sleep_for(700ms);  // each request finds the one before it answered and closed
  }
  ASSERT_TRUE(n.d->WaitForLine("msg=\"Upload finished\"", 20s, 4)) << n.d->Output();
  EXPECT_EQ(n.Count("level=WARN"), 0u) << n.d->Output();
  EXPECT_EQ(server.Count(), 4u);
  EXPECT_EQ(server.Connections(), 4);
}

// A 64 MiB error answer fails the attempt; the record keeps its first
// 64 KiB and says how long it was, and memory does not follow its size.
TEST_F(FaultsE2E, HugeErrorBodyIsCutInTheRecordAndNotHeld) {
  constexpr uint64_t kFlood = 64 << 20;
  TestHttpServer server([&](const HttpExchange&, size_t index) {
    HttpReply r;
    if (index == 0) {
      r.status = 500;
      r.body = "e";
      r.pad = kFlood - 1;
    }
    return r;
  });
  Node n;
  ASSERT_TRUE(n.Start(server.Base())) << n.d->Output();
  std::ofstream(n.json + "/a.json") << R"({"casenumber":1})";
  ASSERT_TRUE(n.Delivered(n.json + "/a.json", 30s)) << n.d->Output().substr(0, 4096);
  auto warns = n.Warns(n.json + "/a.json");
  ASSERT_EQ(warns.size(), 1u);
  const std::string kept = "e" + std::string((64 << 10) - 1, '.');
  EXPECT_TRUE(warns[0].ends_with("attempt=1 error=\"HTTP Error: status code 500, body: " + kept + "\u2026 (cut, " +
                                 std::to_string(kFlood) + " bytes)\""))
      << warns[0].size();
  ExpectPeakRssBelow(n.d->Pid(), 48 << 10);

  // The daemon carries on.
  std::ofstream(n.pdf + "/b.pdf") << "%PDF-1.4";
  EXPECT_TRUE(n.Delivered(n.pdf + "/b.pdf", 30s));
  EXPECT_EQ(server.Count(), 3u);
}

// A 2xx answer that announces a long body, sends five bytes of it and
// stalls: the upload is delivered at once, in one attempt, not retried.
TEST_F(FaultsE2E, A2xxWhoseBodyStallsIsDelivered) {
  TestHttpServer server([](const HttpExchange&, size_t) {
    HttpReply r;
    r.body = "12345";
    r.pad = 1000000 - 5;
    r.stall = true;
    return r;
  });
  Node n;
  ASSERT_TRUE(n.Start(server.Base())) << n.d->Output();
  std::ofstream(n.json + "/a.json") << R"({"casenumber":1})";
  ASSERT_TRUE(n.Delivered(n.json + "/a.json", 20s)) << n.d->Output();
  EXPECT_EQ(n.Count("msg=\"File sent successfully\" url=" + server.Base() + "/api/incident/generic http_status=200"),
            1u);
  EXPECT_EQ(n.Count("level=WARN"), 0u) << n.d->Output();
  EXPECT_EQ(server.Count(), 1u);
  EXPECT_FALSE(fs::exists(n.quarantine + "/a.json"));
}

// The two cases that take half a minute run side by side: an answer that
// trickles in past the 30 s limit, and five failures whose copy lands in a
// quarantine directory that turned read-only after start-up.
TEST_F(FaultsE2E, SlowAnswerTimesOutAndReadOnlyQuarantineFailsTheCopy) {
  TestHttpServer slow_server([](const HttpExchange&, size_t index) {
    HttpReply r;
    if (index == 0) r.trickle = 1s;
    return r;
  });
  TestHttpServer failing_server([](const HttpExchange&, size_t) {
    HttpReply r;
    r.status = 500;
    r.body = "down";
    return r;
  });
  Node slow, ro;
  ASSERT_TRUE(slow.Start(slow_server.Base())) << slow.d->Output();
  ASSERT_TRUE(ro.Start(failing_server.Base())) << ro.d->Output();
  // Validation made the directory; now it becomes read-only, in the daemon's
  // mount namespace only.
  const std::string remount = "nsenter --target " + std::to_string(ro.d->Pid()) +
                              " --mount -- /bin/sh -c 'mount --bind " + ro.quarantine + " " + ro.quarantine +
                              " && mount -o remount,bind,ro " + ro.quarantine + " " + ro.quarantine + "'";
  ASSERT_EQ(std::system(remount.c_str()), 0) << remount;

  std::ofstream(slow.json + "/s.json") << R"({"casenumber":30})";
  std::ofstream(ro.json + "/q.json") << R"({"casenumber":5})";

  ASSERT_TRUE(slow_server.WaitForRequests(1, 10s));
  const auto asked = Clock::now();
  ASSERT_TRUE(slow.d->WaitForLine("msg=\"Upload attempt failed\"", 45s)) << slow.d->Output();
  const auto failed = Clock::now() - asked;
  EXPECT_GE(failed, 29s);
  EXPECT_LE(failed, 40s);
  auto warns = slow.Warns(slow.json + "/s.json");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_NE(warns[0].find("attempt=1 error=\"POST " + slow_server.Base() + "/api/incident/generic: "), npos);
  EXPECT_NE(warns[0].find("timed out"), npos) << warns[0];
  EXPECT_TRUE(slow.Delivered(slow.json + "/s.json", 15s)) << slow.d->Output();

  ASSERT_TRUE(ro.d->WaitForLine("msg=\"Failed to copy file to quarantine\"", 45s)) << ro.d->Output();
  EXPECT_EQ(ro.Warns(ro.json + "/q.json").size(), 5u);
  EXPECT_EQ(ro.Count("level=ERROR msg=\"Failed to upload file after multiple retries\" file=" + ro.json +
                     "/q.json error=\"HTTP Error: status code 500, body: down\" status=failed"),
            1u);
  auto copy =
      ro.d->LinesWith("level=ERROR msg=\"Failed to copy file to quarantine\" file=" + ro.json +
                      "/q.json dest=" + ro.quarantine + "/q.json error=\"open " + ro.quarantine + "/.q.json.tmp-");
  ASSERT_EQ(copy.size(), 1u) << ro.d->Output();
  EXPECT_NE(copy[0].find(": read-only file system\""), npos) << copy[0];
  EXPECT_EQ(ro.Count("Copied failed file"), 0u);
  EXPECT_TRUE(fs::is_empty(ro.quarantine));

  for (Node* n : {&slow, &ro}) {
    n->d->Signal(SIGTERM);
    EXPECT_EQ(n->d->Wait(10s), 0) << n->d->Output();
  }
}

TEST_F(FaultsE2E, RefusedConnectionsAreRetriedUntilTheServerComesBack) {
  auto server = std::make_unique<TestHttpServer>();
  const int port = server->Port();
  const std::string base = server->Base();
  Node n;
  ASSERT_TRUE(n.Start(base)) << n.d->Output();
  server.reset();  // nothing listens there now

  std::ofstream(n.json + "/a.json") << R"({"casenumber":1})";
  std::ofstream(n.pdf + "/b.pdf") << "%PDF-1.4";
  for (const std::string& f : {n.json + "/a.json", n.pdf + "/b.pdf"}) {
    ASSERT_TRUE(n.d->WaitForLine("msg=\"Upload attempt failed\" file=" + f + " attempt=2", 15s)) << n.d->Output();
  }
  server = std::make_unique<TestHttpServer>(TestHttpServer::Script{}, port);  // within the 2 s wait

  ASSERT_TRUE(n.Delivered(n.json + "/a.json", 15s)) << n.d->Output();
  ASSERT_TRUE(n.Delivered(n.pdf + "/b.pdf", 15s)) << n.d->Output();
  EXPECT_EQ(n.Count("msg=\"Upload attempt failed\" file=" + n.json + "/a.json attempt=2 error=\"POST " + base +
                    "/api/incident/generic: "),
            1u);
  EXPECT_EQ(n.Count("level=WARN"), 4u) << n.d->Output();
  EXPECT_EQ(n.Count("level=ERROR"), 0u);
  EXPECT_EQ(server->Count(), 2u);
}

TEST_F(FaultsE2E, RemovedJsonDirectoryLeavesThePdfDirectoryWatched) {
  TestHttpServer server;
  Node n;
  std::ofstream(n.json + "/old.json") << "{}";
  ASSERT_TRUE(n.Start(server.Base())) << n.d->Output();
  fs::remove_all(n.json);
  // Made again, the directory is not watched again.
  fs::create_directories(n.json);
  std::ofstream(n.json + "/new.json") << "{}";
  std::ofstream(n.pdf + "/after.pdf") << "%PDF-1.4";

  ASSERT_TRUE(n.Delivered(n.pdf + "/after.pdf", 15s)) << n.d->Output();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(server.Count(), 1u);
  EXPECT_EQ(n.Count("old.json") + n.Count("new.json") + n.Count("triggered\" file=" + n.json), 0u) << n.d->Output();
  EXPECT_EQ(n.Count("level=WARN") + n.Count("level=ERROR"), 0u);
  n.d->Signal(SIGTERM);
  EXPECT_EQ(n.d->Wait(10s), 0);
  EXPECT_EQ(n.Count("msg=\"All uploads finished. Exiting.\""), 1u);
}

TEST_F(FaultsE2E, KernelQueueOverflowIsReportedAndWatchingGoesOn) {
  long limit = std::stol(ReadText("/proc/sys/fs/inotify/max_queued_events"));
  if (limit > 1000000) GTEST_SKIP() << "fs.inotify.max_queued_events is " << limit << ": too many files to overflow";
  TestHttpServer server;
  Node n;
  ASSERT_TRUE(n.Start(server.Base())) << n.d->Output();

  n.d->Signal(SIGSTOP);
  // Each name queues two events, create and delete; the files do not stay.
  const long names = limit / 2 + 1000;
  for (long i = 0; i < names; ++i) {
    const std::string p = n.json + "/o" + std::to_string(i) + ".tmp";
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ::unlink(p.c_str());
  }
  n.d->Signal(SIGCONT);

  ASSERT_TRUE(n.d->WaitForLine("msg=\"Watcher error\"", 30s)) << n.d->Output().substr(0, 4096);
  auto errors = n.d->LinesWith("level=ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("level=ERROR msg=\"Watcher error\" error="), npos) << errors[0];

  std::ofstream(n.json + "/later.json") << R"({"casenumber":2})";
  ASSERT_TRUE(n.Delivered(n.json + "/later.json", 60s)) << n.d->Output().substr(0, 4096);
  EXPECT_EQ(server.Count(), 1u) << "the queued .tmp names are filtered out";
}

// Before the signals are taken over, SIGTERM ends the process by its default
// action; from then on, and so once the watcher exists, it is a clean
// shutdown with its records and status 0, whenever it comes.
TEST_F(FaultsE2E, SigtermDuringStartUp) {
  TestHttpServer server;
  Node n;
  n.Configure(server.Base());
  const std::vector<std::string> clean = {"msg=\"Starting yorv-connect daemon\"", "msg=\"File watcher started\"",
                                          "msg=\"Shutdown signal received. Gracefully shutting down...\"",
                                          "msg=\"All uploads finished. Exiting.\""};
  auto expect_clean = [&](Daemon& d, int status) {
    EXPECT_EQ(status, 0) << d.Output();
    auto lines = d.Lines();
    ASSERT_EQ(lines.size(), clean.size()) << d.Output();
    for (size_t i = 0; i < clean.size(); ++i) EXPECT_NE(lines[i].find(clean[i]), npos) << lines[i];
  };

  // Once running, with a file's timer still pending: the clean shutdown, at
  // once (the timer is dropped). This also times the start-up.
  const auto spawned = Clock::now();
  auto first = n.sb.Start({"daemon"});
  ASSERT_TRUE(first->WaitForLine("msg=\"File watcher started\"", 20s)) << first->Output();
  const auto startup = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - spawned);
  std::ofstream(n.pdf + "/pending.pdf") << "%PDF-1.4";
  std::this_thread::sleep_for(200ms);
  first->Signal(SIGTERM);
  expect_clean(*first, first->Wait(20s));

  // Any moment of the start-up: one of the two outcomes, nothing else.
  constexpr int kSteps = 12;
  int killed = 0;
  for (int k = 0; k <= kSteps; ++k) {
    SCOPED_TRACE("signal after " + std::to_string(k) + "/" + std::to_string(kSteps) + " of the start-up");
    auto d = n.sb.Start({"daemon"});
    std::this_thread::sleep_for(startup * k / kSteps);
    d->Signal(SIGTERM);
    const int status = d->Wait(20s);
    if (status == 128 + SIGTERM) {
      ++killed;
      auto lines = d->Lines();
      EXPECT_LE(lines.size(), 1u) << d->Output();
      if (!lines.empty()) {
        EXPECT_NE(lines[0].find(clean[0]), npos) << lines[0];
      }
    } else {
      expect_clean(*d, status);
    }
  }

  // Stopped once its inotify descriptor exists: past the take-over.
  for (int i = 0; i < 3; ++i) {
    auto d = n.sb.Start({"daemon"});
    const std::string fds = "/proc/" + std::to_string(d->Pid()) + "/fd";
    bool seen = false;
    for (auto until = Clock::now() + 20s; !seen && Clock::now() < until;) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(fds, ec)) {
        if (fs::read_symlink(e.path(), ec).string() == "anon_inode:inotify") seen = true;
      }
    }
    d->Signal(SIGSTOP);
    ASSERT_TRUE(seen) << d->Output();
    d->Signal(SIGTERM);
    d->Signal(SIGCONT);
    expect_clean(*d, d->Wait(20s));
  }
  std::printf("start-up %lld us; SIGTERM came before the take-over in %d of %d runs\n",
              static_cast<long long>(startup.count()), killed, kSteps + 1);
}

}  // namespace
}  // namespace yorv::e2e
