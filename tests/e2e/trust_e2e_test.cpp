// What the ordinary user who owns the watched and quarantine directories
// can make the root daemon do, through the real binary: links planted at
// file names, at the directories themselves and in their parents, FIFOs,
// files far larger than any incident. Every action of the user runs as
// that user (uid 1000).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "fuse_file.h"
#include "http_server.h"
#include "sandbox.h"

namespace yorv::e2e {
namespace {

namespace fs = std::filesystem;
constexpr auto npos = std::string::npos;

const char kKey[] = "key-77c1d2e3f4a5";
const char kSecret[] = "SECRET-5521";

// One daemon in a sandbox of its own; json/, pdf/ and quarantine/ belong to
// the user, in a directory the user may write (so may rename them).
struct Node {
  Sandbox sb;
  const std::string json = sb.UserDir("json");
  const std::string pdf = sb.UserDir("pdf");
  const std::string quarantine = sb.UserDir("quarantine");
  std::unique_ptr<Daemon> d;

  ~Node() {
    if (d) {
      EXPECT_EQ(d->Output().find(kKey), npos) << "the key was logged";
    }
  }
  void Configure(const std::string& base, const std::string& json_dir) {
    sb.WriteConfig(std::string("{\"api_key\":\"") + kKey + "\",\"api_url\":\"" + base + "\",\"json_dir\":\"" +
                   json_dir + "\",\"pdf_dir\":\"" + pdf + "\",\"quarantine_dir\":\"" + quarantine + "\"}");
  }
  bool Start(const std::string& base) {
    Configure(base, json);
    d = sb.Start({"daemon"});
    return d->WaitForLine("msg=\"File watcher started\"", 20s);
  }
  // `shell` as the user, from the data directory.
  void User(const std::string& shell) { ASSERT_EQ(sb.AsUser("cd " + sb.DataDir() + " && " + shell), 0) << shell; }
  std::vector<std::string> Warns(const std::string& file) const {
    return d->LinesWith("msg=\"Upload attempt failed\" file=" + file + " ");
  }
};

bool AnyBodyHas(const TestHttpServer& server, const std::string& needle) {
  for (const HttpExchange& ex : server.Requests()) {
    if (ex.body.find(needle) != npos) return true;
  }
  return false;
}

HttpReply Refuse(const HttpExchange&, size_t) {
  HttpReply r;
  r.status = 500;
  return r;
}

class TrustE2E : public ::testing::Test {
 protected:
  void SetUp() override { YORV_REQUIRE_SANDBOX(); }
};

// Files that fail five times (31 s) are copied to quarantine. In `a` the
// user planted a setuid file of their own and a link to root's setuid
// program at two destination names, and linked a root-only file into the
// JSON directory; in `b` the user replaced the quarantine directory by a
// link to /etc. Both run side by side.
TEST_F(TrustE2E, QuarantineCopyGivesNoSetIdFileAndWritesThroughNoLink) {
  TestHttpServer server(Refuse);
  Node a, b;
  const std::string program = a.sb.DataDir() + "/suid-program";
  WriteText(program, "#!/bin/sh\nid\n", 04755);
  WriteText(a.sb.DataDir() + "/root-only", std::string("{\"casenumber\":\"") + kSecret + "\"}", 0600);
  ASSERT_TRUE(a.Start(server.Base()));
  ASSERT_TRUE(b.Start(server.Base()));

  a.User("printf '#!/bin/sh\\nid\\n' > quarantine/own.json && chmod 4755 quarantine/own.json");
  a.User("ln -s ../suid-program quarantine/prog.json && ln -s ../root-only json/secret.json");
  a.User("printf '{\"casenumber\":\"own\"}' > json/own.json && printf '{\"casenumber\":\"prog\"}' > json/prog.json");
  b.User("printf '{\"casenumber\":\"etc\"}' > json/etc.json && mv quarantine quarantine.old && ln -s /etc quarantine");

  ASSERT_TRUE(a.d->WaitForLine("msg=\"Copied failed file to quarantine\"", 60s, 2)) << a.d->Output();
  ASSERT_TRUE(a.d->WaitForLine("msg=\"Failed to copy file to quarantine\"", 10s)) << a.d->Output();
  ASSERT_TRUE(b.d->WaitForLine("msg=\"Failed to create quarantine directory\"", 60s)) << b.d->Output();

  for (const char* name : {"own.json", "prog.json"}) {
    const std::string copy = a.quarantine + "/" + name;
    struct stat st;
    ASSERT_EQ(lstat(copy.c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_mode & 07777, 0644u) << name << ": no set-id, sticky or execute bits";
    EXPECT_EQ(ReadText(copy), std::string("{\"casenumber\":\"") + (name[0] == 'o' ? "own" : "prog") + "\"}");
  }
  EXPECT_EQ(ReadText(program), "#!/bin/sh\nid\n");
  EXPECT_EQ(FileMode(program), 04755u);

  // The root-only file was never read: every attempt refused the link.
  const std::string secret = a.json + "/secret.json";
  auto warns = a.Warns(secret);
  ASSERT_EQ(warns.size(), 5u) << a.d->Output();
  for (const std::string& w : warns) {
    EXPECT_NE(w.find("error=\"open " + secret + ": a symbolic link is not followed\""), npos) << w;
  }
  EXPECT_EQ(a.d->LinesWith("level=ERROR msg=\"Failed to copy file to quarantine\" file=" + secret).size(), 1u);
  EXPECT_FALSE(Exists(a.quarantine + "/secret.json"));
  EXPECT_FALSE(AnyBodyHas(server, kSecret));

  EXPECT_EQ(b.d->LinesWith("level=ERROR msg=\"Failed to create quarantine directory\" dir=" + b.quarantine +
                           " error=\"mkdir " + b.quarantine + ": a symbolic link owned by uid 1000 is not followed\"")
                .size(),
            1u)
      << b.d->Output();
  EXPECT_FALSE(Exists(b.sb.EtcDir() + "/etc.json")) << "written into /etc";
  EXPECT_FALSE(Exists(b.sb.DataDir() + "/quarantine.old/etc.json"));
  EXPECT_TRUE(Exists(b.json + "/etc.json")) << "the watched file stays";
}

// The user renames the watched directory away and puts a link to /etc in
// its place: the daemon keeps reading the directory it opened at start.
TEST_F(TrustE2E, WatchedDirectorySwappedForALinkAfterStart) {
  TestHttpServer server;
  Node n;
  WriteText(n.sb.EtcDir() + "/secret.json", std::string("{\"casenumber\":\"") + kSecret + "\"}", 0600);
  ASSERT_TRUE(n.Start(server.Base()));
  n.User("mv json json.old && ln -s /etc json && printf '{\"casenumber\":\"mine\"}' > json.old/secret.json");

  ASSERT_TRUE(n.d->WaitForLine("msg=\"Upload finished\" file=" + n.json + "/secret.json status=uploaded", 15s))
      << n.d->Output();
  ASSERT_EQ(server.Count(), 1u);
  EXPECT_EQ(server.Requests()[0].body, R"({"incidentId":"mine"})");
  EXPECT_FALSE(AnyBodyHas(server, kSecret));
}

// A FIFO, a link to /dev/zero and a sparse 64 MiB JSON file are each a
// failed attempt that says why; the files beside them travel as usual and
// SIGTERM still ends the daemon.
TEST_F(TrustE2E, FifoDeviceLinkAndHugeFileHoldUpNothing) {
  TestHttpServer server;
  Node n;
  ASSERT_TRUE(n.Start(server.Base()));
  // The FIFO first: its trigger comes before the others'.
  n.User("mkfifo pdf/fifo.pdf && ln -s /dev/zero json/zero.json && truncate -s 64M json/huge.json");
  n.User("printf '{\"casenumber\":\"ok\"}' > json/ok.json && printf '%%PDF-1.4 ok' > pdf/ok.pdf");

  ASSERT_TRUE(n.d->WaitForLine("msg=\"Upload finished\" file=" + n.json + "/ok.json", 15s)) << n.d->Output();
  ASSERT_TRUE(n.d->WaitForLine("msg=\"Upload finished\" file=" + n.pdf + "/ok.pdf", 15s)) << n.d->Output();
  const std::pair<std::string, std::string> refused[] = {
      {n.pdf + "/fifo.pdf", "open " + n.pdf + "/fifo.pdf: not a regular file"},
      {n.json + "/zero.json", "open " + n.json + "/zero.json: a symbolic link is not followed"},
      {n.json + "/huge.json", "read " + n.json + "/huge.json: file is larger than 16 MiB"},
  };
  for (const auto& [file, error] : refused) {
    ASSERT_TRUE(n.d->WaitForLine("msg=\"Upload attempt failed\" file=" + file + " attempt=1", 10s)) << n.d->Output();
    EXPECT_NE(n.Warns(file)[0].find("error=\"" + error + "\""), npos) << n.Warns(file)[0];
  }
  n.d->Signal(SIGTERM);
  EXPECT_EQ(n.d->Wait(30s), 0) << n.d->Output();
  EXPECT_EQ(server.Count(), 2u);
}

// A sparse 128 MiB PDF costs the user no disk; it is streamed from the open
// file into the request, whole, without being held in memory.
TEST_F(TrustE2E, SparseHugePdfIsStreamedNotHeld) {
  TestHttpServer server;
  Node n;
  ASSERT_TRUE(n.Start(server.Base()));
  n.User("truncate -s 128M pdf/big_1.pdf");
  ASSERT_TRUE(n.d->WaitForLine("msg=\"Upload finished\" file=" + n.pdf + "/big_1.pdf", 60s)) << n.d->Output();
  ExpectPeakRssBelow(n.d->Pid(), 64 << 10);
  const std::vector<HttpExchange> requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& body = requests[0].body;
  const size_t head = body.find("\r\n\r\n", body.find("filename=")) + 4;
  ASSERT_GT(body.size(), head + (128u << 20));
  EXPECT_EQ(body.find_first_not_of('\0', head), head + (128u << 20)) << "the file's bytes, then the tail";
}

// A read that stalls holds up neither the other files nor the shutdown's
// start: they are delivered while it hangs.
TEST_F(TrustE2E, StalledReadHoldsUpNoOtherFile) {
  TestHttpServer server;
  Node n;
  ASSERT_TRUE(n.Start(server.Base()));
  const std::string slow = n.json + "/slow.json";
  WriteText(slow, "{}");  // its event arms the trigger; the mount comes before it fires
  auto stall = std::make_unique<FuseFile>(n.d->Pid(), slow, 20);  // its reads never answered
  if (!stall->Mounted()) {
    if (SkipsFail()) FAIL() << "cannot mount a FUSE file system here";
    GTEST_SKIP() << "cannot mount a FUSE file system here";
  }
  ASSERT_TRUE(n.d->WaitForLine("msg=\"Debouncer: File event triggered\" file=" + slow, 10s)) << n.d->Output();
  for (int i = 0; i < 100 && stall->Reads() == 0; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GT(stall->Reads(), 0) << "the daemon's read reached the file system";

  n.User("printf '{\"casenumber\":\"a\"}' > json/a.json && printf '%%PDF-1.4 b' > pdf/b.pdf");
  EXPECT_TRUE(n.d->WaitForLine("msg=\"Upload finished\" file=" + n.json + "/a.json", 15s)) << n.d->Output();
  EXPECT_TRUE(n.d->WaitForLine("msg=\"Upload finished\" file=" + n.pdf + "/b.pdf", 15s)) << n.d->Output();
  EXPECT_TRUE(n.Warns(slow).empty()) << "still stalled";

  stall.reset();  // the file system goes away: the stalled read fails
  ASSERT_TRUE(n.d->WaitForLine("msg=\"Upload attempt failed\" file=" + slow + " attempt=1", 10s)) << n.d->Output();
  n.d->Signal(SIGTERM);
  EXPECT_EQ(n.d->Wait(30s), 0) << n.d->Output();
  EXPECT_EQ(server.Count(), 2u);
}

// A link the user planted in a parent of a configured directory: neither
// `validate`, the daemon's start nor `config` creates anything at its
// target.
TEST_F(TrustE2E, LinkInAParentOfAConfiguredDirectory) {
  Sandbox sb;
  sb.UserDir("u");
  const std::string target = sb.DataDir() + "/root-only";
  fs::create_directory(target);
  fs::permissions(target, fs::perms(0700));
  ASSERT_EQ(sb.AsUser("ln -s " + target + " " + sb.DataDir() + "/u/in"), 0);
  const std::string json_dir = sb.DataDir() + "/u/in/jsons";
  sb.WriteConfig(std::string("{\"api_key\":\"") + kKey + "\",\"api_url\":\"http://127.0.0.1:9\",\"json_dir\":\"" +
                 json_dir + "\"}");
  const std::string why = "json_dir is not writable: directory could not be created/found: mkdir " + sb.DataDir() +
                          "/u/in: a symbolic link owned by uid 1000 is not followed";

  RunResult r = sb.Run({"validate"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find(why), npos) << r.out;
  auto d = sb.Start({"daemon"});
  EXPECT_EQ(d->Wait(10s), 1);
  EXPECT_EQ(d->LinesWith("level=ERROR msg=\"Invalid config. Please run 'yorv-connect validate'.\" "
                         "error=\"invalid configuration: " +
                         why + "\"")
                .size(),
            1u)
      << d->Output();
  // The dialogue, given the same directory, creates nothing there either.
  RunOptions answers;
  answers.stdin_data = "http://127.0.0.1:9\nk\n" + json_dir + "\n\n\n";
  sb.Run({"config"}, answers);
  EXPECT_TRUE(fs::is_empty(target)) << "created at the link's target";
}

}  // namespace
}  // namespace yorv::e2e
