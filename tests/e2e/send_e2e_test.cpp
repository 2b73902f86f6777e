// `send` through the real binary: the daemon's requests for the same files,
// a dry run that needs no server, attempts, exit statuses, and no key shown.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>

#include "http_server.h"
#include "sandbox.h"

namespace yorv::e2e {
namespace {

namespace fs = std::filesystem;
constexpr auto npos = std::string::npos;

// Configure writes this key into the configuration and Send searches the output for it, so a leak
// fails whichever test caused it.
const char kKey[] = "key-7a6b5c4d3e2f";

// The multipart boundary is fresh on every request.
std::string WithoutBoundary(const HttpExchange& ex) {
  // The lookup by at() throws when the header is absent, so a request without a content type fails
  // the test instead of comparing as equal.
  const std::string ct = ex.headers.at("content-type");
  const size_t at = ct.find("boundary=");
  // A JSON request has no boundary, so its body is compared as it is.
  if (at == npos) return ex.body;
  // The 9 is the length of "boundary=". The rest of the header is taken whole, so the boundary has
  // to be the last parameter and unquoted.
  const std::string boundary = ct.substr(at + 9);
  std::string body = ex.body;
  // Both the separators and the closing line carry the boundary, so every occurrence is replaced.
  // The search restarts at the front each time and ends because the text found is gone, which
  // needs a boundary longer than the "B" put in.
  for (size_t p; (p = body.find(boundary)) != npos;) body.replace(p, boundary.size(), "B");
  return body;
}

class SendE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    YORV_REQUIRE_SANDBOX();
    json_ = sb_.DataDir() + "/json";
    pdf_ = sb_.DataDir() + "/pdf";
    quarantine_ = sb_.DataDir() + "/quarantine";
    fs::create_directories(json_);
    fs::create_directories(pdf_);
    fs::create_directories(quarantine_);
  }
  void Configure(const std::string& base) {
    sb_.WriteConfig(std::string("{\"api_key\":\"") + kKey + "\",\"api_url\":\"" + base + "/x\",\"json_dir\":\"" +
                    json_ + "\",\"pdf_dir\":\"" + pdf_ + "\",\"quarantine_dir\":\"" + quarantine_ + "\"}");
  }
  // Runs `send` with the given arguments. Standard error must be empty because `send` reports
  // failed files and configuration errors on standard output; a case that expects text on standard
  // error has to call sb_.Run itself.
  RunResult Send(std::vector<std::string> args) {
    args.insert(args.begin(), "send");
    RunResult r = sb_.Run(args);
    EXPECT_EQ(r.out.find(kKey), npos) << "the key was printed";
    EXPECT_EQ(r.err, "");
    return r;
  }
  Sandbox sb_;
  std::string json_, pdf_, quarantine_;
};

// The daemon uploads the four files first and is stopped, then `send` gets the same paths.
// Requests 0 to 3 are therefore the daemon's and 4 to 7 those of `send`, and each file must have
// one equal request in the second group.
TEST_F(SendE2E, RequestsEqualTheDaemonsAndNothingIsTouched) {
  TestHttpServer server;
  Configure(server.Base());
  std::string binary = "%PDF-1.7\n";
  // 7 and 256 share no factor, so the bytes run through all 256 values, NUL and line breaks
  // included (i = 36 gives 252, i = 37 gives 3). A body cut at a NUL or altered as text would
  // differ.
  for (int i = 0; i < 70000; ++i) binary += static_cast<char>(i * 7 % 256);
  const std::map<std::string, std::string> files = {
      {json_ + "/4711.json",
       R"({"casenumber":4711,"caseheadword":"Fire <A&B>","caseinfo":"x \u00e9","caseDepartments":[{"viewName":"S1","caseVehicles":[{"viewName":"E1"}]}]})"},
      {json_ + "/UPPER.JSON", R"({"casenumber":"12"})"},
      {pdf_ + "/2024-0815_Report.pdf", binary},
      {pdf_ + "/Mixed.Pdf", "%PDF-1.4 short"},
  };
  // The daemon sends them first.
  auto d = sb_.Start({"daemon"});
  // The files are written only once the watcher runs, since its events are what start the uploads.
  ASSERT_TRUE(d->WaitForLine("msg=\"File watcher started\"", 20s)) << d->Output();
  for (const auto& [path, content] : files) WriteText(path, content);
  ASSERT_TRUE(d->WaitForLine("msg=\"Upload finished\"", 20s, 4)) << d->Output();
  d->Signal(SIGTERM);
  // The daemon must be gone before `send` runs, or a late request of its own could land among
  // those counted for `send`.
  ASSERT_EQ(d->Wait(10s), 0);
  std::map<std::string, HttpExchange> by_daemon;
  for (const HttpExchange& ex : server.Requests()) {
    for (const auto& [path, content] : files) {
      if (ex.body.find(fs::path(path).filename().string()) != npos ||
          ex.body.find(R"("incidentId":)" + std::string(path.find("4711") != npos ? "4711" : "\"12\"")) != npos) {
        by_daemon.emplace(path, ex);
      }
    }
  }
  ASSERT_EQ(server.Count(), 4u);

  std::map<std::string, fs::file_time_type> mtimes;
  // Taken after the daemon has finished, so a changed time later on can only come from `send`.
  for (const auto& [path, content] : files) mtimes[path] = fs::last_write_time(path);
  std::vector<std::string> args;
  for (const auto& [path, content] : files) args.push_back(path);
  RunResult r = Send(args);
  EXPECT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(server.Count(), 8u);
  const auto reqs = server.Requests();
  for (const auto& [path, content] : files) {
    EXPECT_NE(r.out.find("sent " + path + "\n"), npos) << r.out;
    // A file without a daemon request gets an empty exchange, so the assertion below names the
    // path instead of at() throwing. The conditional yields a temporary, which the reference keeps
    // alive for this pass.
    const HttpExchange& daemon_req = by_daemon.count(path) ? by_daemon.at(path) : HttpExchange{};
    ASSERT_FALSE(daemon_req.target.empty()) << path;
    size_t same = 0;
    for (size_t i = 4; i < reqs.size(); ++i) {
      const HttpExchange& ex = reqs[i];
      // Twenty characters cover "multipart/form-data;" exactly and stop before the fresh boundary;
      // "application/json" has 16 and is compared whole.
      if (ex.target == daemon_req.target && WithoutBoundary(ex) == WithoutBoundary(daemon_req) &&
          ex.headers.at("authorization") == daemon_req.headers.at("authorization") &&
          ex.headers.at("content-type").substr(0, 20) == daemon_req.headers.at("content-type").substr(0, 20)) {
        ++same;
      }
    }
    // Zero would mean that the request differs from the daemon's, two that the file was sent
    // twice.
    EXPECT_EQ(same, 1u) << path;
    EXPECT_EQ(ReadText(path), content);
    EXPECT_EQ(fs::last_write_time(path), mtimes[path]);
  }
  EXPECT_TRUE(r.out.ends_with("Sent 4 of 4 files\n")) << r.out;
  EXPECT_TRUE(fs::is_empty(quarantine_));
}

TEST_F(SendE2E, DryRunNeedsNoServerAndPrintsWhatWouldGo) {
  Configure("http://127.0.0.1:9");  // nothing listens there
  WriteText(json_ + "/a.json", R"({"casenumber":5,"caseheadword":"T"})");
  WriteText(pdf_ + "/77-12_x.PDF", std::string(1234, 'p'));
  RunResult r = Send({"--dry-run", json_ + "/a.json", pdf_ + "/77-12_x.PDF"});
  EXPECT_EQ(r.status, 0);
  // The incident id of a PDF comes from its name: the part before the underscore, with the hyphen
  // turned into a space, so 77-12_x.PDF gives "77 12". The number 5 from the JSON file stays a
  // number.
  EXPECT_EQ(r.out, json_ +
                       "/a.json: POST http://127.0.0.1:9/api/incident/generic application/json\n"
                       R"({"incidentId":5,"incidentTitle":"T"})"
                       "\n" +
                       pdf_ +
                       "/77-12_x.PDF: POST http://127.0.0.1:9/api/inicdent/pdf multipart/form-data, 1234 bytes, "
                       "incidentId \"77 12\"\n"
                       "Dry run: 2 of 2 files would be sent; nothing was sent\n");

  // A file that cannot go is a failed line and status 1.
  WriteText(json_ + "/bad.json", "{");
  // The bad file comes first, to show that a failure does not keep the next file from being
  // handled.
  r = Send({"--dry-run", json_ + "/bad.json", json_ + "/a.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("failed " + json_ + "/bad.json: invalid JSON in bad.json: ")) << r.out;
  EXPECT_TRUE(r.out.ends_with("Dry run: 1 of 2 files would be sent; nothing was sent\n")) << r.out;
}

TEST_F(SendE2E, FilesThatCannotGoAndAttempts) {
  // Atomic because the server's handler reads it while the test's own thread sets it.
  std::atomic<size_t> failing{2};
  TestHttpServer server([&](const HttpExchange&, size_t index) {
    HttpReply r;
    // The index runs on over the server's whole life. With failing at 2, requests 0 and 1 get 503
    // and request 2 succeeds; raising it to 4 later makes request 3, the first of the second run,
    // fail.
    if (index < failing) {
      r.status = 503;
      r.body = "busy";
    }
    return r;
  });
  Configure(server.Base());
  WriteText(json_ + "/ok.json", R"({"casenumber":1})");
  WriteText(json_ + "/notes.txt", "{}");
  WriteText(json_ + "/empty.json", " \n");
  fs::create_symlink(json_ + "/ok.json", json_ + "/link.json");
  // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang; the refusal
  // has to come without waiting.
  ASSERT_EQ(mkfifo((json_ + "/fifo.json").c_str(), 0644), 0);
  // Another account's file with a second name in root's directory.
  WriteText(sb_.DataDir() + "/theirs", R"({"casenumber":2})");
  ASSERT_EQ(chown((sb_.DataDir() + "/theirs").c_str(), 2000, 2000), 0);
  // Both names share one inode, so the file seen in json_ has two links and owner 2000, the pair
  // the refusal names.
  fs::create_hard_link(sb_.DataDir() + "/theirs", json_ + "/linked.json");

  // Three attempts, the first two refused: 1 s and 2 s apart.
  RunResult r = Send({"--attempts", "3", json_ + "/ok.json"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "sent " + json_ + "/ok.json\nSent 1 of 1 files\n");
  ASSERT_EQ(server.Count(), 3u);
  const auto reqs = server.Requests();
  // The bounds are 100 ms under the nominal pauses to allow for timing jitter between arrivals;
  // there is no upper bound, so a slow machine does not fail the test.
  EXPECT_GE(reqs[1].arrived - reqs[0].arrived, 900ms);
  EXPECT_GE(reqs[2].arrived - reqs[1].arrived, 1900ms);

  // One attempt by default; every other file fails on its own line.
  failing = 4;
  r = Send({json_ + "/ok.json", json_ + "/notes.txt", json_ + "/empty.json", json_ + "/link.json", json_ + "/fifo.json",
            json_ + "/missing.json", json_ + "/linked.json"});
  EXPECT_EQ(r.status, 1);
  const std::string want[] = {
      "failed " + json_ + "/ok.json: HTTP Error: status code 503, body: busy\n",
      "failed " + json_ + "/notes.txt: not a .json or .pdf file\n",
      "failed " + json_ + "/empty.json: file is empty\n",
      "failed " + json_ + "/link.json: open " + json_ + "/link.json: a symbolic link is not followed\n",
      "failed " + json_ + "/fifo.json: open " + json_ + "/fifo.json: not a regular file\n",
      "failed " + json_ + "/missing.json: open " + json_ + "/missing.json: no such file or directory\n",
      "failed " + json_ + "/linked.json: open " + json_ + "/linked.json: has other names and another owner; not read\n",
  };
  for (const std::string& line : want) EXPECT_NE(r.out.find(line), npos) << line << r.out;
  EXPECT_TRUE(r.out.ends_with("Sent 0 of 7 files\n")) << r.out;
  EXPECT_EQ(server.Count(), 4u) << "one request: for ok.json only";
  EXPECT_TRUE(fs::is_empty(quarantine_));
}

TEST_F(SendE2E, ConfigurationErrors) {
  // No configuration has been written yet, so loading it is what fails, before x.json matters.
  RunResult r = Send({"x.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Failed to load configuration: open /etc/vantrel-yorv-connect.json: no such file or directory\n");

  // Directories are neither needed nor made.
  const std::string nowhere = sb_.DataDir() + "/never";
  // A key of one blank counts as empty, and even a dry run is refused for it.
  sb_.WriteConfig(R"({"api_key":" ","api_url":"http://127.0.0.1:9","json_dir":")" + nowhere + "\"}");
  r = Send({"--dry-run", "x.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Configuration is invalid: invalid configuration: api_key must not be empty\n");
  sb_.WriteConfig(std::string(R"({"api_key":")") + kKey + R"(","api_url":"ftp://h","json_dir":")" + nowhere + "\"}");
  r = Send({"x.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Failed to load configuration: api_url is invalid: scheme must be http or https\n");
  EXPECT_FALSE(fs::exists(nowhere));

  // Called without Send, which demands an empty standard error. The configuration still holds the
  // ftp address, so getting the flag's error shows that flags are checked before it is loaded.
  r = sb_.Run({"send", "--attempts", "0", "x.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: invalid argument \"0\" for \"--attempts\" flag: from 1 to 5\n")) << r.err;
  EXPECT_EQ(r.out, "");
}

// Names the user chose, with terminal controls and a line break in them,
// are written as the daemon's records write them, and so is the content a
// dry run shows: no line of the output is forged or hidden, and the
// summary stays the truth.
TEST_F(SendE2E, NamesAreWrittenAsTheRecordsWriteThem) {
  TestHttpServer server;
  Configure(server.Base());
  const std::string dir = sb_.UserDir("user");
  // The controls erase the line, return to its start and hide what follows, so a terminal given
  // the raw name would show a false summary.
  const std::string forged = dir + "/a\x1b[2K\rSent 9 of 9 files\x1b[8m.json";
  const std::string two_lines = dir + "/b\nfailed x.json";
  const std::string pdf = dir + "/7\x1b]0;t\a_r.pdf";
  // The shell's printf builds the same names from octal escapes (\033 is \x1b). The bytes \302\233
  // in the content are U+009B in UTF-8, a control character, and %% yields one percent sign, so
  // the PDF is 4 bytes long.
  ASSERT_EQ(sb_.AsUser("cd " + dir +
                       " && printf '{\"caseheadword\":\"x\\302\\233"
                       "2Jy\"}' > \"$(printf "
                       "'a\\033[2K\\rSent 9 of 9 files\\033[8m.json')\" && printf '{}' > \"$(printf 'b\\nfailed "
                       "x.json')\" && printf '%%PDF' > \"$(printf '7\\033]0;t\\a_r.pdf')\""),
            0);
  ASSERT_TRUE(fs::exists(forged) && fs::exists(two_lines) && fs::exists(pdf));
  const std::string shown_forged = "\"" + dir + "/a\\x1b[2K\\rSent 9 of 9 files\\x1b[8m.json\"";
  const std::string shown_two = "\"" + dir + "/b\\nfailed x.json\"";
  const std::string shown_pdf = dir + "/7\\x1b]0;t\\a_r.pdf";

  RunResult r = Send({"--dry-run", forged, two_lines, pdf});
  EXPECT_EQ(r.status, 0);
  const std::string json_post = ": POST " + server.Base() + "/api/incident/generic application/json\n";
  EXPECT_EQ(r.out, shown_forged + json_post + "{\"incidentTitle\":\"x\\u009b2Jy\"}\n" + shown_two + json_post + "{}\n" +
                       "\"" + shown_pdf + "\": POST " + server.Base() +
                       "/api/inicdent/pdf multipart/form-data, 4 bytes, incidentId \"7\\x1b]0;t\\a\"\n" +
                       "Dry run: 3 of 3 files would be sent; nothing was sent\n");

  r = Send({forged, pdf, two_lines, dir + "/gone\x1b[1A.json"});
  EXPECT_EQ(r.status, 1);
  const std::string want[] = {
      "sent " + shown_forged + "\n",
      "sent \"" + shown_pdf + "\"\n",
      "sent " + shown_two + "\n",
      "failed \"" + dir + "/gone\\x1b[1A.json\": open " + dir + "/gone\\x1b[1A.json: no such file or directory\n",
  };
  for (const std::string& line : want) EXPECT_NE(r.out.find(line), npos) << line << r.out;
  EXPECT_TRUE(r.out.ends_with("Sent 3 of 4 files\n")) << r.out;
  // Four file lines and the summary make five; a raw line break from a name would add another.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 5);
  EXPECT_EQ(server.Count(), 3u);
  // Where char is signed, bytes from 0x80 up are negative and fail as well, so only printable
  // ASCII and line feeds pass.
  for (char c : r.out) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7F)) << static_cast<int>(c) << r.out;
}

}  // namespace
}  // namespace yorv::e2e
