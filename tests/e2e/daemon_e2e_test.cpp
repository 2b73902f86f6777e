// The watch daemon through the real binary: real inotify, real signals and
// a real HTTP server on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "http_server.h"
#include "sandbox.h"

namespace yorv::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Distinctive enough to search for: the tests expect it in the Authorization header and nowhere in
// the log.
const char kKey[] = "key-0f9e8d7c6b5a";

class DaemonE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    YORV_REQUIRE_SANDBOX();
    json_ = sb_.DataDir() + "/json";
    pdf_ = sb_.DataDir() + "/pdf";
    // Just named here, not created; a test that needs something at this path puts it there itself.
    quarantine_ = sb_.DataDir() + "/quarantine";
    fs::create_directories(json_);
    fs::create_directories(pdf_);
  }

  void Configure(TestHttpServer& server, bool with_pdf = true, bool with_quarantine = true) {
    // The path after the host and the slash after the JSON directory are there on purpose. The
    // tests expect requests at /api/incident/generic directly below the server's base, and log
    // lines that show the directory without its final slash.
    sb_.WriteConfig(std::string("{\"api_key\":\"") + kKey + "\",\"api_url\":\"" + server.Base() +
                    "/ignored/path\",\"json_dir\":\"" + json_ + "/\",\"pdf_dir\":\"" + (with_pdf ? pdf_ : "") +
                    "\",\"quarantine_dir\":\"" + (with_quarantine ? quarantine_ : "") + "\"}");
  }

  std::unique_ptr<Daemon> StartDaemon() {
    auto d = sb_.Start({"daemon"});
    // Files that exist before the watch starts are not picked up, so a test must not create its
    // input until this line has appeared. EXPECT is used because ASSERT would need a function that
    // returns void.
    EXPECT_TRUE(d->WaitForLine("msg=\"File watcher started\"", 10s)) << d->Output();
    return d;
  }

  void TearDown() override {
    // Covers just the daemon left in daemon_. A test that runs another one beside it has to make
    // this check itself, as the quarantine test does for `without`.
    if (daemon_) {
      EXPECT_EQ(daemon_->Output().find(kKey), std::string::npos) << "the key was logged";
    }
  }

  Sandbox sb_;
  std::string json_, pdf_, quarantine_;
  // Declared after sb_, so it is destroyed first, while the sandbox it was started from still
  // exists.
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(DaemonE2E, StartupFailures) {
  // No configuration has been written yet, so loading fails before anything is watched. The daemon
  // is a local variable because it never gets as far as using the key.
  auto d = sb_.Start({"daemon"});
  EXPECT_EQ(d->Wait(10s), 1);
  auto lines = d->Lines();
  ASSERT_EQ(lines.size(), 2u) << d->Output();
  EXPECT_NE(lines[0].find("level=INFO msg=\"Starting yorv-connect daemon\""), std::string::npos);
  EXPECT_NE(lines[1].find("level=ERROR msg=\"Failed to load config. Please run 'yorv-connect config'.\" "
                          "error=\"open /etc/vantrel-yorv-connect.json: no such file or directory\""),
            std::string::npos)
      << lines[1];

  // The other fields are filled in, so the empty key is what the error has to name.
  sb_.WriteConfig(R"({"api_key":"","api_url":"http://127.0.0.1:9","json_dir":"/x"})");
  d = sb_.Start({"daemon"});
  EXPECT_EQ(d->Wait(10s), 1);
  EXPECT_EQ(d->LinesWith("level=ERROR msg=\"Invalid config. Please run 'yorv-connect validate'.\" "
                         "error=\"invalid configuration: api_key must not be empty\"")
                .size(),
            1u)
      << d->Output();
}

// Writes one file in pieces and checks the timing, the request and the log. The pieces make valid
// JSON just when joined, so an upload that started too early could not produce the expected body.
TEST_F(DaemonE2E, JsonFileTravelsOnceAfterItSettles) {
  TestHttpServer server;
  Configure(server);
  daemon_ = StartDaemon();
  EXPECT_EQ(daemon_->LinesWith("msg=\"File watcher started\" dir=" + json_ + " dir=" + pdf_).size(), 1u)
      << daemon_->Output();

  const std::string path = json_ + "/4711.json";
  Clock::time_point last_write;
  {
    std::ofstream out(path);
    out << R"({"casenumber":4711,"caseheadword":"Fire <A&B>",)";
    out.flush();
    // The pauses are shorter than the quiet period of about 2 s, but together they last 1.8 s. A
    // timer that ran from the file's creation and was not restarted by later writes would fire
    // some 0.2 s after the last one, and the lower bound below would fail.
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(600ms);
      out << R"("caseinfo":"x",)";
      out.flush();
    }
    out << R"("caseDepartments":[{"viewName":"Station 1","caseVehicles":[{"viewName":"Engine 1"}]}]})";
    out.flush();
    // Taken after the flush, so the daemon may have seen the write slightly earlier. The lower
    // bound of 1900 ms instead of 2000 ms allows for that.
    last_write = Clock::now();
  }
  ASSERT_TRUE(server.WaitForRequests(1, 10s));
  auto arrived = server.Requests()[0].arrived;
  EXPECT_GE(arrived - last_write, 1900ms);
  EXPECT_LE(arrived - last_write, 4s);
  ASSERT_TRUE(daemon_->WaitForLine("msg=\"Upload finished\" file=" + path + " status=uploaded", 5s));
  // Longer than the quiet period, so a second timer started by the last write or the close would
  // have fired by now.
  std::this_thread::sleep_for(2500ms);  // no second trigger
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/incident/generic");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  EXPECT_EQ(reqs[0].headers["authorization"], std::string("Bearer ") + kKey);
  EXPECT_EQ(reqs[0].body, R"J({"incidentId":4711,"incidentInfo":"x","incidentInformed":["Station 1 (Engine 1)"],)J"
                          R"J("incidentTitle":"Fire \u003cA\u0026B\u003e"})J");
  EXPECT_EQ(daemon_->LinesWith("msg=\"Debouncer: File event triggered\" file=" + path).size(), 1u);
  EXPECT_EQ(
      daemon_
          ->LinesWith("msg=\"File sent successfully\" url=" + server.Base() + "/api/incident/generic http_status=200")
          .size(),
      1u)
      << daemon_->Output();
  EXPECT_TRUE(fs::exists(path)) << "a delivered file stays";
}

// An operator's proxy comes from the environment (a systemd drop-in's
// Environment= line): libcurl sends the request to the proxy, addressed to
// the API, whose name only the proxy resolves.
TEST_F(DaemonE2E, ProxyFromTheEnvironment) {
  // An ordinary test server plays the proxy. The .invalid domain never resolves, so a request can
  // arrive here just by way of the proxy setting.
  TestHttpServer proxy;
  sb_.WriteConfig(std::string("{\"api_key\":\"") + kKey +
                  "\",\"api_url\":\"http://api.example.invalid\",\"json_dir\":\"" + json_ + "\"}");
  RunOptions opts;
  // libcurl reads http_proxy in lower case only. The empty no_proxy exempts no host.
  opts.extra_env = {"http_proxy=" + proxy.Base(), "no_proxy="};
  daemon_ = sb_.Start({"daemon"}, opts);
  ASSERT_TRUE(daemon_->WaitForLine("msg=\"File watcher started\"", 10s)) << daemon_->Output();
  std::ofstream(json_ + "/7.json") << R"({"casenumber":7})";
  // Waiting for the end of the upload, not just for a request, makes the count below final.
  ASSERT_TRUE(daemon_->WaitForLine("msg=\"Upload finished\"", 10s)) << daemon_->Output();
  auto reqs = proxy.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // A request to a proxy carries the whole URL in its request line, where a direct one would show
  // just the path.
  EXPECT_EQ(reqs[0].target, "http://api.example.invalid/api/incident/generic");
  EXPECT_EQ(reqs[0].headers["host"], "api.example.invalid");
  EXPECT_EQ(reqs[0].headers["authorization"], std::string("Bearer ") + kKey);
  EXPECT_EQ(
      daemon_->LinesWith("msg=\"File sent successfully\" url=http://api.example.invalid/api/incident/generic").size(),
      1u)
      << daemon_->Output();
}

TEST_F(DaemonE2E, ExtensionFilterRenamesAndEventsThatStartNothing) {
  TestHttpServer server;
  // Created before the daemon starts, so it must never be uploaded; the attribute change and the
  // removal that follow must not trigger anything either.
  std::ofstream(json_ + "/before.json") << "{}";
  Configure(server);
  daemon_ = StartDaemon();

  chmod((json_ + "/before.json").c_str(), 0600);  // attribute change only
  fs::remove(json_ + "/before.json");
  std::ofstream(json_ + "/x.tmp") << R"({"casenumber":"1"})";
  // Both names get a trigger: x.tmp from its creation and x.json from the rename. Just the second
  // has the right extension, and it is uploaded although nothing was ever written under that name.
  fs::rename(json_ + "/x.tmp", json_ + "/x.json");
  // The next files each test one rule: an upper-case extension counts, a JSON file in the PDF
  // directory does not, white space alone is treated as empty, and a new subdirectory is not
  // watched itself.
  std::ofstream(pdf_ + "/REPORT.PDF") << "%PDF-1.4 fake";
  std::ofstream(pdf_ + "/notes.json") << "{}";
  std::ofstream(json_ + "/empty.json") << " \n\t";
  fs::create_directory(json_ + "/sub");
  std::ofstream(json_ + "/sub/inner.json") << "{}";

  ASSERT_TRUE(server.WaitForRequests(2, 10s));
  // Two uploads are expected, x.json and REPORT.PDF. The extra time lets a wrong third one show
  // up.
  std::this_thread::sleep_for(1500ms);
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The two uploads may arrive in either order, so they are looked up by target.
  std::map<std::string, HttpExchange> by_target;
  for (auto& r : reqs) by_target[r.target] = r;
  // The case number was a string in this file and stays one; a number, such as 4711 in the earlier
  // test, is sent without quotes.
  EXPECT_EQ(by_target["/api/incident/generic"].body, R"({"incidentId":"1"})");
  // The key has to match the target the daemon sends letter for letter. A missing one would insert
  // an empty exchange here, and the header lookup below would then throw and fail the test.
  const HttpExchange& pdf = by_target["/api/inicdent/pdf"];
  EXPECT_TRUE(pdf.headers.at("content-type").starts_with("multipart/form-data; boundary="));
  EXPECT_NE(pdf.body.find("filename=\"REPORT.PDF\""), std::string::npos);
  EXPECT_NE(pdf.body.find("\r\n\r\nREPORT\r\n"), std::string::npos) << "the identifier from the name";

  // Every created path got a trigger, whatever its name; only the right
  // extensions were uploaded.
  for (const std::string& p : {json_ + "/x.tmp", json_ + "/x.json", pdf_ + "/REPORT.PDF", pdf_ + "/notes.json",
                               json_ + "/empty.json", json_ + "/sub"}) {
    EXPECT_EQ(daemon_->LinesWith("msg=\"Debouncer: File event triggered\" file=" + p).size(), 1u) << p;
  }
  EXPECT_TRUE(daemon_->LinesWith("before.json").empty());
  EXPECT_TRUE(daemon_->LinesWith("inner.json").empty());
  EXPECT_TRUE(daemon_->LinesWith("empty.json status=").empty()) << "an empty file is skipped quietly";
  EXPECT_EQ(daemon_->LinesWith("level=WARN").size(), 0u) << daemon_->Output();
}

TEST_F(DaemonE2E, SigtermWaitsForUploadsAndASecondOneEndsAtOnce) {
  // Each request fails with 503, which sends the uploads into their back-off, where the signal is
  // meant to find them.
  TestHttpServer server([](const HttpExchange&, size_t) {
    HttpReply r;
    r.status = 503;
    r.body = "Service Unavailable";
    return r;
  });
  Configure(server);
  daemon_ = StartDaemon();
  for (int i = 0; i < 3; ++i) std::ofstream(json_ + "/f" + std::to_string(i) + ".json") << "{}";
  // Waits for three such lines, so each of the files has failed once and is in its first wait of 1
  // s.
  ASSERT_TRUE(daemon_->WaitForLine("msg=\"Upload attempt failed\"", 10s, 3));
  auto signalled = Clock::now();
  daemon_->Signal(SIGTERM);
  EXPECT_EQ(daemon_->Wait(15s), 0);
  // Part of that second has already passed when the signal is sent, so half of it is the least
  // that can be asked for.
  EXPECT_GE(Clock::now() - signalled, 500ms) << "the 1 s back-off runs out first";
  auto lines = daemon_->Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[lines.size() - 1].find("msg=\"All uploads finished. Exiting.\""), std::string::npos);
  EXPECT_EQ(daemon_->LinesWith("msg=\"Shutdown signal received. Gracefully shutting down...\"").size(), 1u);
  auto cancelled = daemon_->LinesWith("msg=\"Upload cancelled\"");
  ASSERT_EQ(cancelled.size(), 3u) << daemon_->Output();
  EXPECT_NE(cancelled[0].find("reason=\"context canceled\" status=cancelled"), std::string::npos);
  EXPECT_EQ(daemon_->LinesWith("attempt=1 error=\"HTTP Error: status code 503, body: Service Unavailable\"").size(),
            3u);
  // One request per file: the shutdown lets the wait run out but starts no second attempt. A
  // cancelled upload is not a failed one, so nothing goes to quarantine.
  EXPECT_EQ(server.Count(), 3u);
  EXPECT_FALSE(fs::exists(quarantine_ + "/f0.json"));

  // A second signal during the drain ends the process at once.
  server.SetScript([](const HttpExchange&, size_t) {
    HttpReply r;
    r.status = 500;
    return r;
  });
  // The earlier files are still in the directory, but a new daemon ignores what was there before
  // it started, so g.json is the only upload.
  daemon_ = StartDaemon();
  std::ofstream(json_ + "/g.json") << "{}";
  ASSERT_TRUE(daemon_->WaitForLine("attempt=2", 15s));  // now in a 2 s wait
  daemon_->Signal(SIGTERM);
  ASSERT_TRUE(daemon_->WaitForLine("Gracefully shutting down", 5s));
  std::this_thread::sleep_for(200ms);  // the record comes just before the handler is released
  daemon_->Signal(SIGTERM);
  // About 1.8 s of the wait remain, so an exit within 1 s cannot be the orderly one. The status is
  // 128 + 15 = 143, death by the signal itself, and the closing record is missing.
  EXPECT_EQ(daemon_->Wait(1s), 128 + SIGTERM) << daemon_->Output();
  EXPECT_TRUE(daemon_->LinesWith("All uploads finished").empty());
}

TEST_F(DaemonE2E, SigtermAbortsARequestInFlight) {
  TestHttpServer server([](const HttpExchange&, size_t) {
    HttpReply r;
    // The request is accepted but never answered, so the daemon is still in the middle of the
    // transfer when the signal comes.
    r.hang = true;
    return r;
  });
  Configure(server);
  daemon_ = StartDaemon();
  std::ofstream(pdf_ + "/2024-0815_Report.pdf") << "%PDF";
  ASSERT_TRUE(server.WaitForRequests(1, 10s));
  auto signalled = Clock::now();
  // SIGINT takes the same path as SIGTERM: the abort is logged as a failed attempt, and the upload
  // then ends as cancelled with exit status 0.
  daemon_->Signal(SIGINT);
  ASSERT_TRUE(daemon_->WaitForLine("msg=\"Upload attempt failed\"", 2s));
  EXPECT_LT(Clock::now() - signalled, 900ms) << "aborted at once, not after the 30 s limit";
  EXPECT_NE(daemon_->LinesWith("msg=\"Upload attempt failed\"")[0].find("context canceled"), std::string::npos);
  EXPECT_EQ(daemon_->Wait(10s), 0);
  EXPECT_EQ(daemon_->LinesWith("msg=\"Upload cancelled\"").size(), 1u);
}

// Five failed attempts take 31 s; both quarantine outcomes run side by side.
TEST_F(DaemonE2E, FiveAttemptsThenQuarantineOrNot) {
  TestHttpServer server([](const HttpExchange&, size_t) {
    HttpReply r;
    r.status = 500;
    r.body = "nope";
    return r;
  });
  Configure(server);
  Sandbox other;
  const std::string other_json = other.DataDir() + "/json";
  fs::create_directories(other_json);
  // No quarantine_dir and no pdf_dir: leaving them out turns those parts off and is still a valid
  // configuration.
  other.WriteConfig(std::string("{\"api_key\":\"") + kKey + "\",\"api_url\":\"" + server.Base() + "\",\"json_dir\":\"" +
                    other_json + "\"}");
  daemon_ = StartDaemon();
  auto without = other.Start({"daemon"});
  ASSERT_TRUE(without->WaitForLine("File watcher started", 10s));

  fs::create_directories(quarantine_);
  // Longer than the new content, so a copy that did not truncate the old file would leave a tail
  // and fail the comparison below.
  std::ofstream(quarantine_ + "/a.json") << "old content, longer than the new";
  chmod((quarantine_ + "/a.json").c_str(), 0640);
  // The "q" marks this file's requests. Both daemons use the same server, and b.json has no such
  // text, so the timing check can pick out the right ones.
  std::ofstream(json_ + "/a.json") << R"({"caseinfo":"q"})";
  std::ofstream(other_json + "/b.json") << "{}";

  // The limit covers the quiet period and the 31 s of attempts. The second daemon ran at the same
  // time, so a short wait is enough for it.
  ASSERT_TRUE(daemon_->WaitForLine("msg=\"Copied failed file to quarantine\"", 45s)) << daemon_->Output();
  ASSERT_TRUE(without->WaitForLine("Quarantine disabled", 10s)) << without->Output();

  auto warns = daemon_->LinesWith("msg=\"Upload attempt failed\"");
  ASSERT_EQ(warns.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_NE(warns[i].find("file=" + json_ + "/a.json attempt=" + std::to_string(i + 1) +
                            " error=\"HTTP Error: status code 500, body: nope\""),
              std::string::npos)
        << warns[i];
  }
  // The waits between the requests double: 1, 2, 4, 8 s.
  std::vector<Clock::time_point> times;
  for (auto& r : server.Requests()) {
    if (r.body.find("\"q\"") != std::string::npos) times.push_back(r.arrived);
  }
  ASSERT_EQ(times.size(), 5u);
  for (int i = 1; i < 5; ++i) {
    auto gap = times[i] - times[i - 1];
    // The shift gives 1000 ms for i = 1 and 8000 ms for i = 4. The gap may fall 50 ms short, for
    // timing jitter between arrivals, or run 1500 ms over on a busy machine.
    EXPECT_GE(gap, std::chrono::milliseconds(1000 << (i - 1)) - 50ms) << i;
    EXPECT_LE(gap, std::chrono::milliseconds(1000 << (i - 1)) + 1500ms) << i;
  }
  EXPECT_EQ(daemon_
                ->LinesWith("level=ERROR msg=\"Failed to upload file after multiple retries\" file=" + json_ +
                            "/a.json error=\"HTTP Error: status code 500, body: nope\" status=failed")
                .size(),
            1u);
  EXPECT_EQ(daemon_
                ->LinesWith("msg=\"Copied failed file to quarantine\" file=" + json_ + "/a.json dest=" + quarantine_ +
                            "/a.json status=failed_quarantined_copy")
                .size(),
            1u);
  // The quarantine holds the file as it was dropped, not the converted body that was sent.
  EXPECT_EQ(ReadText(quarantine_ + "/a.json"), R"({"caseinfo":"q"})");
  EXPECT_EQ(FileMode(quarantine_ + "/a.json"), 0640u) << "an overwritten copy keeps its mode";
  EXPECT_TRUE(fs::exists(json_ + "/a.json"));
  EXPECT_EQ(without
                ->LinesWith("msg=\"Quarantine disabled, keeping failed file in original directory\" file=" +
                            other_json + "/b.json status=failed_not_quarantined")
                .size(),
            1u);
  EXPECT_EQ(without->Output().find(kKey), std::string::npos);
}

TEST_F(DaemonE2E, UnwritableQuarantineAndVanishedFile) {
  TestHttpServer server([](const HttpExchange&, size_t) {
    HttpReply r;
    r.status = 500;
    return r;
  });
  Configure(server);
  daemon_ = StartDaemon();
  // The quarantine path is taken by a file after validation made the directory.
  fs::remove_all(quarantine_);
  // A plain file now stands where the directory should be, so creating it fails even for root,
  // which a permission bit would not ensure.
  std::ofstream(quarantine_) << "in the way";
  std::ofstream(json_ + "/gone.json") << "{}";
  // Long enough for the creation to be noticed, yet well below the quiet period of about 2 s.
  std::this_thread::sleep_for(300ms);
  fs::remove(json_ + "/gone.json");  // deleted while its timer is pending: the trigger still comes
  ASSERT_TRUE(daemon_->WaitForLine("msg=\"Debouncer: File event triggered\" file=" + json_ + "/gone.json", 5s));
  ASSERT_TRUE(daemon_->WaitForLine("Failed to create quarantine directory", 45s)) << daemon_->Output();
  EXPECT_EQ(daemon_
                ->LinesWith("level=ERROR msg=\"Failed to create quarantine directory\" dir=" + quarantine_ +
                            " error=\"mkdir " + quarantine_ + ": not a directory\"")
                .size(),
            1u)
      << daemon_->Output();
  auto warns = daemon_->LinesWith("msg=\"Upload attempt failed\"");
  ASSERT_EQ(warns.size(), 5u);
  for (auto& w : warns) {
    // The file is opened anew for each attempt, and its absence counts as an ordinary failure: it
    // uses up all five attempts and then goes on to the quarantine step.
    EXPECT_NE(w.find("error=\"open " + json_ + "/gone.json: no such file or directory\""), std::string::npos) << w;
  }
  // Without the file there is no body to send, so the server is never contacted.
  EXPECT_EQ(server.Count(), 0u);
}

}  // namespace
}  // namespace yorv::e2e
