// `update` through the real binary, built with a registry of the tests' own,
// with a stand-in curl that plays the registry and a stand-in systemctl;
// the signed copies against a local HTTPS registry reached by the real curl.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <thread>

#include "hidden_tools.h"
#include "sandbox.h"

// Runs `update` in a fresh sandbox per scenario and judges it by its printed text, the installed
// file and the recorded stub calls, because the exit status is 0 even when the download fails. The
// plain fixture learns the architecture name first, since expected messages, addresses and
// registry paths are built from it. The signed fixture adds a scratch directory that holds the TLS
// key, the served files, the port and the request log, with a Python proxy running beside it.
// There a test signs the bytes, publishes them, makes a device, runs the update and then reads the
// log.
extern char** environ;

namespace yorv::e2e {
namespace {

namespace fs = std::filesystem;

// Deliberately not an ELF program: it is only ever compared, so finding these bytes again after a
// run proves that the installed file was left alone.
const char kOldProgram[] = "old program bytes";

// The stand-in curl copies `source` to the file named by -o/--output.
std::string CurlCopies(const std::string& source) {
  // `prev` trails one argument behind `a`, so for `--output F -- URL` the destination F is caught
  // when `prev` is `--output`. The joined form `--output=F` would not be recognised. A failed cp
  // becomes status 23, which the read-only directory test expects. `source` sits in single quotes
  // in the shell text, so it must not contain one.
  return "out=; prev=; for a in \"$@\"; do case \"$prev\" in -o|--output) out=$a;; esac; prev=$a; done\n"
         "cp '" +
         source + "' \"$out\" || exit 23";
}

class UpdateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    YORV_REQUIRE_SANDBOX();
    // The architecture name the binary was built for.
    RunResult v = Sandbox().Run({"version"});
    // The match holds iterators into `v.out`, so the result has to stay in a named variable until
    // the group is copied into `arch_`.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(v.out, m, std::regex("Architecture: linux/(\\S+)"))) << v.out;
    arch_ = m[1];
  }
  // Selects the build that has a registry but no release key, so a download takes one curl call
  // and no signature is asked for.
  static RunOptions Opts() {
    RunOptions o;
    o.binary = YORV_REGISTRY_BINARY;
    return o;
  }
  // The test's own path to the file that the program inside the sandbox knows as
  // /usr/local/bin/yorv-connect.
  std::string Installed(const Sandbox& sb) const { return sb.BinDir() + "/yorv-connect"; }
  // The download lands here first and is renamed over the program, so its absence afterwards shows
  // that it was either moved or cleaned up.
  std::string Temp(const Sandbox& sb) const { return sb.BinDir() + "/yorv-connect.tmp"; }
  // Printed before curl is looked for or started, so the failure cases expect it too. The version
  // appears as typed: `1.2.3` gains no `v` and `v1.2.3` keeps its own.
  std::string FirstLine(const std::string& version) const {
    return "Downloading version " + version + " for architecture " + arch_ + "...\n";
  }
  std::string arch_;
};

TEST_F(UpdateE2E, DownloadAddressAndCurlArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string version;
  } cases[] = {
      {{"update"}, "latest"},
      {{"update", "--version", ""}, "latest"},
      {{"update", "--version", "1.2.3"}, "1.2.3"},
      {{"update", "--version=v1.2.3"}, "v1.2.3"},
      // Never a pattern of several addresses for curl.
      {{"update", "--version", "v[1-3]"}, "v[1-3]"},
      {{"update", "--version", "{nope,good}"}, "{nope,good}"},
  };
  for (const Case& c : cases) {
    // A new sandbox for each case keeps the call record to that one run, which the count of 1
    // below relies on.
    Sandbox sb;
    sb.SetStub("curl", "exit 22");
    RunResult r = sb.Run(c.args, Opts());
    EXPECT_EQ(r.status, 0) << c.version;
    EXPECT_EQ(r.out, FirstLine(c.version) + "Download failed: exit status 22\n") << c.version;
    auto calls = sb.Calls();
    ASSERT_EQ(calls.size(), 1u) << c.version;
    const auto& a = calls[0].args;
    EXPECT_EQ(calls[0].program, "curl");
    EXPECT_TRUE(calls[0].stdin_is_null);
    // Guards the `size() - 2` index below, which would wrap around for a shorter list.
    ASSERT_GE(a.size(), 2u);
    EXPECT_EQ(a[a.size() - 2], "--") << "the address is never read as an option";
    EXPECT_EQ(a.back(), std::string(YORV_TEST_REGISTRY) + "/" + c.version + "/yorv-connect-" + arch_);
    // Looks for an option directly followed by its value. Writing `i + 1 < a.size()` instead of `i
    // < a.size() - 1` keeps an empty list from wrapping to a huge bound.
    auto has = [&](const std::string& opt, const std::string& val) {
      for (size_t i = 0; i + 1 < a.size(); ++i) {
        if (a[i] == opt && a[i + 1] == val) return true;
      }
      return false;
    };
    EXPECT_TRUE(has("--proto", "=https"));
    // `--location` makes curl follow redirects, and `--proto` alone speaks for the first address;
    // this option holds the redirects to HTTPS as well.
    EXPECT_TRUE(has("--proto-redir", "=https"));
    EXPECT_TRUE(has("--output", "/usr/local/bin/yorv-connect.tmp"));
    // `--fail` turns an HTTP error into exit status 22 instead of saving the error page.
    // `--globoff` makes curl take brackets and braces literally, which the `v[1-3]` and
    // `{nope,good}` cases need.
    for (const char* opt : {"--fail", "--location", "--globoff"})
      EXPECT_EQ(std::count(a.begin(), a.end(), opt), 1) << opt;
    for (const char* opt : {"-k", "--insecure"}) EXPECT_EQ(std::count(a.begin(), a.end(), opt), 0) << opt;
  }
}

// The program that runs `update` is the installed one, replaced under its
// own feet.
TEST_F(UpdateE2E, SuccessReplacesTheProgramAndRestarts) {
  Sandbox sb;
  fs::copy_file(YORV_REGISTRY_BINARY, Installed(sb));
  // /bin/true is a complete program for this machine, so it passes the ELF, architecture and
  // completeness checks that the refusal cases in the next test trip over.
  sb.SetStub("curl", CurlCopies("/bin/true"));
  sb.SetStub("systemctl", "exit 5");  // no such service: ignored
  RunOptions opts = Opts();
  opts.binary = "/usr/local/bin/yorv-connect";
  RunResult r = sb.Run({"update"}, opts);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, FirstLine("latest") + "Update successful. Restarting service...\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadText(Installed(sb)), ReadText("/bin/true"));
  EXPECT_EQ(FileMode(Installed(sb)), 0755u);
  EXPECT_FALSE(Exists(Temp(sb)));
  auto calls = sb.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].program, "curl");
  EXPECT_EQ(calls[1].program, "systemctl");
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"restart", "yorv-connect.service"}));
  EXPECT_TRUE(calls[1].stdin_is_null);
}

TEST_F(UpdateE2E, FailedDownloadChangesNothing) {
  // A real program of this machine with a foreign e_machine (SPARC).
  std::string foreign = ReadText("/bin/true");
  ASSERT_GT(foreign.size(), 20u);
  // Bytes 18 and 19 of an ELF header are e_machine. Stored low byte first, 2 and 0 read as 2, the
  // number the expected message names. The rest of the file stays valid, so only the architecture
  // check can refuse it.
  foreign[18] = 2;
  foreign[19] = 0;
  const std::string refused = "Download failed: downloaded file is ";
  // One download attempt and the line it must print. A `line` that ends in a space is only a
  // prefix of the real one; the others are compared whole.
  struct Case {
    const char* what;
    std::string fixture;  // what the stand-in curl downloads; empty: none
    std::string stub;     // stand-in body when not a download
    bool curl_missing;
    std::string line;
  } cases[] = {
      {"HTTP error", "", "exit 22", false, "Download failed: exit status 22"},
      {"curl killed", "", "kill -9 $$", false, "Download failed: signal: killed"},
      {"curl missing", "", "", true, "Download failed: curl: executable file not found in PATH"},
      {"error page", "<html><body>Bad gateway</body></html>\n", "", false,
       refused + "not an executable program (no ELF header)"},
      {"empty body", "",
       "out=; prev=; for a in \"$@\"; do case \"$prev\" in -o|--output) out=$a;; esac; prev=$a; "
       "done; : > \"$out\"",
       false, refused + "empty"},
      {"other architecture", foreign, "", false,
       refused + "built for another architecture (ELF machine 2), expected " + arch_},
      // The connection closed after 64 KiB: a good header, half a program.
      {"cut short", ReadText(YORV_BINARY_PATH).substr(0, 64 * 1024), "", false, refused + "incomplete: its "},
  };
  for (const Case& c : cases) {
    Sandbox sb;
    WriteText(Installed(sb), kOldProgram, 0755);
    RunOptions opts = Opts();
    // The first source that applies wins: no curl at all, then a fixture, then a stub body. An
    // empty `fixture` means there is none, so the empty download has to come from a stub that
    // creates its output file with nothing in it.
    if (c.curl_missing) {
      opts.path_override = PathWithout(sb, {"curl"});
    } else if (!c.fixture.empty()) {
      WriteText(sb.DataDir() + "/fixture", c.fixture);
      sb.SetStub("curl", CurlCopies(sb.DataDir() + "/fixture"));
    } else {
      sb.SetStub("curl", c.stub);
    }
    RunResult r = sb.Run({"update"}, opts);
    EXPECT_EQ(r.status, 0) << c.what;
    if (c.line.ends_with(' ')) {  // the rest of the line depends on the build
      EXPECT_TRUE(r.out.starts_with(FirstLine("latest") + c.line)) << c.what << ": " << r.out;
      // Two newlines are the opening line and the refusal, so the unchecked remainder is held to a
      // single line.
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << c.what << ": " << r.out;
    } else {
      EXPECT_EQ(r.out, FirstLine("latest") + c.line + "\n") << c.what;
    }
    EXPECT_EQ(ReadText(Installed(sb)), kOldProgram) << c.what;
    EXPECT_EQ(FileMode(Installed(sb)), 0755u) << c.what;
    // Only systemctl is ruled out, not an exact count checked, because the case without curl
    // records no call while the others record one.
    for (const StubCall& call : sb.Calls()) EXPECT_NE(call.program, "systemctl") << c.what;
    if (c.line.starts_with(refused)) {
      EXPECT_FALSE(Exists(Temp(sb))) << c.what << ": refused file left behind";
    }
  }
}

TEST_F(UpdateE2E, UnwritableBinDirectory) {
  Sandbox sb;
  WriteText(Installed(sb), kOldProgram, 0755);
  sb.SetStub("curl", CurlCopies("/bin/true"));
  RunOptions opts = Opts();
  opts.bin_read_only = true;
  RunResult r = sb.Run({"update"}, opts);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, FirstLine("latest") + "Download failed: exit status 23\n");
  EXPECT_EQ(ReadText(Installed(sb)), kOldProgram);
  ASSERT_EQ(sb.Calls().size(), 1u);
}

TEST_F(UpdateE2E, FailedRenameIsReportedWithoutRestart) {
  Sandbox sb;
  // A non-empty directory where the program should be: the rename fails.
  fs::create_directories(Installed(sb) + "/keep");
  sb.SetStub("curl", CurlCopies("/bin/true"));
  RunResult r = sb.Run({"update"}, Opts());
  EXPECT_EQ(r.status, 0);
  // The line says `Update failed` rather than `Download failed`: the file was fetched and
  // accepted, and only the replacement went wrong.
  EXPECT_EQ(r.out, FirstLine("latest") +
                       "Update failed: rename /usr/local/bin/yorv-connect.tmp /usr/local/bin/yorv-connect: "
                       "is a directory\n");
  EXPECT_TRUE(fs::is_directory(Installed(sb) + "/keep"));
  ASSERT_EQ(sb.Calls().size(), 1u);
  EXPECT_EQ(sb.Calls()[0].program, "curl");
}

// A build from source without a registry says so, and runs nothing.
TEST_F(UpdateE2E, BuildWithoutRegistryRefuses) {
  // One sandbox serves both runs because neither may call or change anything; the checks after the
  // loop cover the two together.
  Sandbox sb;
  WriteText(Installed(sb), kOldProgram, 0755);
  RunOptions opts;
  opts.binary = YORV_NO_REGISTRY_BINARY;
  for (const auto& [args, version] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"update"}, "latest"}, {{"update", "--version", "v1.2.3"}, "v1.2.3"}}) {
    RunResult r = sb.Run(args, opts);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, FirstLine(version) + "Download failed: this build has no release registry\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(sb.Calls().empty());
  EXPECT_EQ(ReadText(Installed(sb)), kOldProgram);
}

// The test release key's fingerprint as the openssl program gives it: the
// start of the SHA-256 of the raw 32-byte public key.
std::string TestKeyFingerprint() {
  char tmpl[] = "/tmp/yorv-fp-XXXXXX";
  // mkstemp is used only to reserve a unique name. The descriptor is closed at once because the
  // shell redirection below opens the file itself.
  int fd = mkstemp(tmpl);
  if (fd < 0) return "";
  close(fd);
  // An Ed25519 public key in DER is a fixed prefix followed by the 32 raw bytes, so `tail -c 32`
  // leaves just the key. Sixteen hex digits are the first 8 bytes of its hash.
  const std::string cmd = std::string("openssl pkey -in ") + YORV_TEST_RELEASE_KEY +
                          " -pubout -outform DER | tail -c 32 | sha256sum | cut -c1-16 > " + tmpl;
  std::string fp = std::system(cmd.c_str()) == 0 ? ReadText(tmpl) : "";
  unlink(tmpl);
  if (!fp.empty() && fp.back() == '\n') fp.pop_back();
  return fp;
}

// The registry over real HTTPS: an HTTP proxy on 127.0.0.1 (a free port)
// that answers curl's CONNECT for the registry's host itself, with a
// certificate that the sandbox's /etc alone trusts, and serves files from
// `root` by path (404 for none). Bounded: 40 connections, 90 s. Writes its
// port to argv[4] and each request line to standard output.
const char kRegistryServer[] = R"(
import os, socket, ssl, sys, time
cert, key, root, port_file = sys.argv[1:5]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
ls = socket.socket()
ls.bind(("127.0.0.1", 0))
ls.listen(16)
ls.settimeout(1)
open(port_file + ".tmp", "w").write(str(ls.getsockname()[1]))
os.rename(port_file + ".tmp", port_file)
def head(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            raise EOFError("closed")
        data += chunk
    return data.split(b"\r\n")[0].decode("latin-1")
end = time.time() + 90
for _ in range(40):
    raw = None
    while time.time() < end:
        try:
            raw, _ = ls.accept()
            break
        except socket.timeout:
            pass
    if raw is None:
        break
    try:
        raw.settimeout(10)
        if not head(raw).startswith("CONNECT registry.example.org:443 "):
            raw.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            raw.close()
            continue
        raw.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        c = ctx.wrap_socket(raw, server_side=True)
        line = head(c)
        print(line, flush=True)
        f = os.path.join(root, line.split(" ")[1].lstrip("/"))
        status, body = ("200 OK", open(f, "rb").read()) if os.path.isfile(f) else ("404 Not Found", b"no such file")
        c.sendall(("HTTP/1.1 %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % (status, len(body))).encode() + body)
        c.close()
    except Exception as e:
        print("error:", e, flush=True)
        raw.close()
)";

// Serves releases from a scratch directory through a local proxy, so the real curl and real
// openssl signatures are exercised together.
class SignedUpdateE2E : public UpdateE2E {
 protected:
  void SetUp() override {
    UpdateE2E::SetUp();
    // A skip or a failed ASSERT in the base SetUp returns only from that function. Without this
    // test the registry would be started with `arch_` unset.
    if (IsSkipped() || HasFatalFailure()) return;
    char tmpl[] = "/tmp/yorv-registry-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // Set only once the directory exists, so that TearDown, which also runs after a failed SetUp,
    // removes nothing otherwise.
    dir_ = tmpl;
    // The whole script is wrapped in single quotes for `sh -c` below, so it must not contain any.
    // `set -e` makes a failure of the first openssl command fail the whole script.
    const std::string script = "set -e; cd " + dir_ +
                               "\n"
                               "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                               "-subj /CN=registry.example.org -addext subjectAltName=DNS:registry.example.org "
                               "-keyout tls.key -out tls.crt\n"
                               // A key pair that is not the build's.
                               "openssl genpkey -algorithm ed25519 -out other.key.pem\n";
    ASSERT_EQ(std::system(("sh -c '" + script + "' >/dev/null 2>&1").c_str()), 0) << "openssl failed";
    // Only our own proxy may carry the requests.
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "no_proxy", "NO_PROXY",
                          "CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      // NOLINTNEXTLINE(concurrency-mt-unsafe): the test's environment, before any thread
      unsetenv(v);
    }
    const std::string port_file = dir_ + "/port";
    std::vector<std::string> args = {"python3",         "-c",           kRegistryServer, dir_ + "/tls.crt",
                                     dir_ + "/tls.key", dir_ + "/root", port_file};
    // These pointers refer to the buffers of the strings in `args`, so `args` must stay unchanged
    // until the spawn. After `-c` and its script, the four paths arrive as sys.argv[1] to [4].
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's standard output becomes the request log that the tests compare.
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, Log().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(posix_spawnp(&server_, "python3", &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // Waits up to 10 s (200 times 50 ms). The server is already listening when it writes the port,
    // and it renames the finished file into place, so existence means a complete port number.
    for (int i = 0; i < 200 && !Exists(port_file); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(Exists(port_file)) << "the registry did not start";
    // With a proxy set, curl passes the host name on in CONNECT instead of resolving it, so the
    // registry's name needs no DNS entry.
    proxy_ = "https_proxy=http://127.0.0.1:" + ReadText(port_file);
  }
  void TearDown() override {
    if (server_ > 0) {
      kill(server_, SIGTERM);
      // Reaping the server before the directory is removed ensures that it no longer writes there.
      waitpid(server_, nullptr, 0);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string Log() const { return dir_ + "/requests.log"; }
  // Where the registry keeps a release's program for this architecture.
  std::string Served(const std::string& version) const {
    // Cuts the scheme and host off the registry address by length, which leaves the path that the
    // server looks up under `root`. This holds only while the address begins with exactly that
    // host.
    return dir_ + "/root" + std::string(YORV_TEST_REGISTRY).substr(std::string("https://registry.example.org").size()) +
           "/" + version + "/yorv-connect-" + arch_;
  }
  std::string RequestLine(const std::string& version, const std::string& suffix = "") const {
    return "GET " + std::string(YORV_TEST_REGISTRY).substr(std::string("https://registry.example.org").size()) + "/" +
           version + "/yorv-connect-" + arch_ + suffix + " HTTP/1.1";
  }
  // Puts `program` in the registry as `version`, with `signature` beside it
  // when there is one.
  void Publish(const std::string& version, const std::string& program, const std::optional<std::string>& signature) {
    fs::create_directories(fs::path(Served(version)).parent_path());
    WriteText(Served(version), program);
    // `latest` is published repeatedly within one test. Without this removal, the case with no
    // signature would still be served the one from the case before it.
    fs::remove(Served(version) + ".sig");
    // An empty string is published as an empty file, which is a different case from no signature
    // at all.
    if (signature) WriteText(Served(version) + ".sig", *signature);
  }
  // The raw Ed25519 signature of `bytes`, as the release script makes it.
  std::string Sign(const std::string& key, const std::string& bytes) {
    // Both scratch files are overwritten by the next call, so the signature is handed back as
    // bytes rather than as a path.
    WriteText(dir_ + "/to-sign", bytes);
    const std::string cmd =
        "openssl pkeyutl -sign -rawin -inkey " + key + " -in " + dir_ + "/to-sign -out " + dir_ + "/signed.sig";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return ReadText(dir_ + "/signed.sig");
  }
  // A sandbox whose /etc trusts the registry's certificate, with the old
  // program installed.
  std::unique_ptr<Sandbox> Device() {
    auto sb = std::make_unique<Sandbox>();
    fs::create_directories(sb->EtcDir() + "/ssl/certs");
    fs::copy_file(dir_ + "/tls.crt", sb->EtcDir() + "/ssl/certs/ca-certificates.crt");
    WriteText(Installed(*sb), kOldProgram, 0755);
    sb->RemoveStub("curl");
    return sb;
  }
  RunResult Update(Sandbox& sb, const std::string& binary) {
    RunOptions o;
    o.binary = binary;
    o.extra_env = {proxy_};
    return sb.Run({"update"}, o);
  }

  std::string dir_, proxy_;
  // TearDown's `> 0` test depends on this start value: kill with -1 would signal every process the
  // user may signal.
  pid_t server_ = -1;
};

TEST_F(SignedUpdateE2E, GoodSignatureInstalls) {
  const std::string program = ReadText("/bin/true");
  Publish("latest", program, Sign(YORV_TEST_RELEASE_KEY, program));
  auto sb = Device();
  RunResult r = Update(*sb, YORV_SIGNED_BINARY);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, FirstLine("latest") + "Update successful. Restarting service...\n") << r.err;
  EXPECT_EQ(ReadText(Installed(*sb)), program);
  // The real curl creates its output without execute bits, so the update must have set this mode
  // itself.
  EXPECT_EQ(FileMode(Installed(*sb)), 0755u);
  // The server flushes each request line before it answers, so the log is complete once the update
  // has returned. The order shows the program fetched first, then its signature.
  EXPECT_EQ(ReadText(Log()), RequestLine("latest") + "\n" + RequestLine("latest", ".sig") + "\n");
  auto calls = sb->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"restart", "yorv-connect.service"}));
  for (const auto& e : fs::directory_iterator(sb->BinDir())) {
    EXPECT_EQ(e.path().filename(), "yorv-connect") << "left behind";
  }
}

TEST_F(SignedUpdateE2E, AnythingButTheReleaseSignatureIsRefused) {
  const std::string program = ReadText("/bin/true");
  const std::string good = Sign(YORV_TEST_RELEASE_KEY, program);
  std::string flipped = program;
  // Flipping one bit in the middle leaves the header and the length as they were, so the refusal
  // has to come from the signature check.
  flipped[flipped.size() / 2] ^= 1;
  const std::string base = std::string(YORV_TEST_REGISTRY) + "/latest/yorv-connect-" + arch_;
  const std::string mismatch =
      "the signature does not match the downloaded program under release key " + TestKeyFingerprint();
  // An Ed25519 signature is exactly 64 bytes. A good one plus a newline makes 65 and is refused
  // for its size, and an empty one has its own message too; only a file of the right size gets as
  // far as a mismatch.
  struct Case {
    const char* what;
    std::string program;
    std::optional<std::string> signature;  // none: not published
    std::string line;                      // after "Download failed: "
  } cases[] = {
      {"signed with another key", program, Sign(dir_ + "/other.key.pem", program), mismatch},
      {"a flipped byte in the program", flipped, good, mismatch},
      {"the signature of another release", program, Sign(YORV_TEST_RELEASE_KEY, ReadText("/bin/false")), mismatch},
      {"no signature (404)", program, std::nullopt,
       "could not download the signature " + base + ".sig: exit status 22"},
      {"an empty signature", program, "", "the signature file is empty"},
      {"65 bytes", program, good + "\n", "the signature file is larger than 64 bytes"},
  };
  for (const Case& c : cases) {
    Publish("latest", c.program, c.signature);
    auto sb = Device();
    RunResult r = Update(*sb, YORV_SIGNED_BINARY);
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(r.out, FirstLine("latest") + "Download failed: " + c.line + "\n") << c.what;
    EXPECT_EQ(ReadText(Installed(*sb)), kOldProgram) << c.what;
    EXPECT_EQ(FileMode(Installed(*sb)), 0755u) << c.what;
    EXPECT_TRUE(sb->Calls().empty()) << c.what << ": no restart";
    EXPECT_FALSE(Exists(Temp(*sb))) << c.what;
    EXPECT_FALSE(Exists(sb->BinDir() + "/yorv-connect.sig.tmp")) << c.what;
  }
}

// A build without a key installs what the registry serves, as before, and
// never asks for a signature.
TEST_F(SignedUpdateE2E, BuildWithoutKeyAsksForNoSignature) {
  const std::string program = ReadText("/bin/true");
  // Text that could never verify: the install succeeds only if the signature plays no part.
  Publish("latest", program, "not a signature");
  auto sb = Device();
  RunResult r = Update(*sb, YORV_REGISTRY_BINARY);
  EXPECT_EQ(r.out, FirstLine("latest") + "Update successful. Restarting service...\n") << r.err;
  EXPECT_EQ(ReadText(Installed(*sb)), program);
  EXPECT_EQ(ReadText(Log()), RequestLine("latest") + "\n");
}

// The signature is fetched with the program's curl options and a bound on
// its size, to its own file beside the program's.
TEST_F(UpdateE2E, SignatureFetchedWithTheProgramsCurlOptions) {
  Sandbox sb;
  WriteText(Installed(sb), kOldProgram, 0755);
  sb.SetStub("curl", "exit 22");
  RunOptions opts;
  opts.binary = YORV_SIGNED_BINARY;
  RunResult r = sb.Run({"update", "--version", "v2"}, opts);
  ASSERT_EQ(sb.Calls().size(), 1u) << "no signature is fetched for a failed download";
  EXPECT_EQ(r.out, FirstLine("v2") + "Download failed: exit status 22\n");

  sb.SetStub("curl", CurlCopies("/bin/true"));
  r = sb.Run({"update", "--version", "v2"}, opts);
  auto calls = sb.Calls();
  // The record runs on across both updates: index 0 is the failed download, 1 the program and 2
  // its signature.
  ASSERT_EQ(calls.size(), 3u);
  std::vector<std::string> program = calls[1].args, signature = calls[2].args;
  const std::string address = std::string(YORV_TEST_REGISTRY) + "/v2/yorv-connect-" + arch_;
  EXPECT_EQ(program.back(), address);
  EXPECT_EQ(signature.back(), address + ".sig");
  ASSERT_GE(signature.size(), 3u);
  EXPECT_EQ(signature[1], "--max-filesize");
  EXPECT_EQ(signature[2], "64");
  // Drops `--max-filesize` and `64` at indexes 1 and 2, the one intended difference in options.
  // The checks above must come first, since they show that these are the two being erased.
  signature.erase(signature.begin() + 1, signature.begin() + 3);
  // Blanks out the output path and the address, which must differ, so that the comparison below
  // covers all remaining options and their order.
  for (auto* args : {&program, &signature}) {
    auto out = std::find(args->begin(), args->end(), "--output");
    ASSERT_NE(out, args->end());
    out[1] = "OUT";
    args->back() = "ADDRESS";
  }
  EXPECT_EQ(signature, program);
  // Reads the untouched record, because the path in the `signature` copy has been replaced by now.
  EXPECT_NE(std::find(calls[2].args.begin(), calls[2].args.end(), "/usr/local/bin/yorv-connect.sig.tmp"),
            calls[2].args.end());
  // /bin/true is no signature: refused, nothing replaced.
  EXPECT_EQ(r.out, FirstLine("v2") + "Download failed: the signature file is larger than 64 bytes\n");
  EXPECT_EQ(ReadText(Installed(sb)), kOldProgram);
}

// A build with a key says so, and which; one without says it does not check.
TEST_F(UpdateE2E, HelpSaysWhetherDownloadsAreChecked) {
  Sandbox sb;
  RunOptions opts;
  opts.binary = YORV_SIGNED_BINARY;
  RunResult r = sb.Run({"update", "--help"}, opts);
  EXPECT_EQ(r.status, 0);
  const std::string fingerprint = TestKeyFingerprint();
  // The helper returns an empty string when its command fails; stopping here keeps that from
  // looking like a wrong help text.
  ASSERT_EQ(fingerprint.size(), 16u);
  EXPECT_NE(r.out.find("verifies under the release key built in, fingerprint " + fingerprint + " "), std::string::npos)
      << r.out;
  opts.binary = YORV_REGISTRY_BINARY;
  r = sb.Run({"update", "--help"}, opts);
  EXPECT_NE(r.out.find("This build has no release key: a download is not signature-checked."), std::string::npos)
      << r.out;
  // `version` stays two lines, whatever the build carries.
  for (const char* binary : {YORV_SIGNED_BINARY, YORV_REGISTRY_BINARY}) {
    opts.binary = binary;
    r = sb.Run({"version"}, opts);
    // regex_match has to cover the entire output, so a third line would fail, unlike the search in
    // SetUp.
    EXPECT_TRUE(std::regex_match(r.out, std::regex("yorv-connect Version: \\S+\nArchitecture: linux/\\S+\n"))) << r.out;
  }
}

}  // namespace
}  // namespace yorv::e2e
