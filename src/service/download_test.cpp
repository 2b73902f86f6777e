/*
 * Checks how download addresses are built and what curl does with the arguments of CurlArgs. The
 * first tests only compare strings. The RealCurl tests start one local HTTPS server for the whole
 * suite, fetch from it with the real curl and judge by the exit status and the output file. The
 * server's port, its process and the temporary directory are static and shared; a port above zero
 * is the sign that setup worked. Setup also changes the process environment, which curl inherits.
 */
#include "service/internal/download.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/process.h"

// Handed to posix_spawnp so that the server inherits this environment; POSIX leaves the
// declaration to the program.
extern char** environ;

namespace yorv {
namespace {

// An empty version becomes "latest"; any other is used as given, so "v1.2.3" and "1.2.3" lead to
// different addresses.
TEST(DownloadAddress, VersionAndArchGoInUnchanged) {
  const std::string base = "https://reg.example/api/packages/vt-admin/generic/vantrel-yorv-connect";
  struct Case {
    std::string flag, want_tail;
  } cases[] = {
      {"", "/latest/yorv-connect-amd64"},
      {"latest", "/latest/yorv-connect-amd64"},
      {"v1.2.3", "/v1.2.3/yorv-connect-amd64"},
      {"1.2.3", "/1.2.3/yorv-connect-amd64"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DownloadAddress(base, EffectiveVersion(c.flag), "amd64"), base + c.want_tail) << c.flag;
  }
  EXPECT_EQ(DownloadAddress("https://h/b", "v2", "arm64"), "https://h/b/v2/yorv-connect-arm64");
}

// The host is cut out, lower-cased and freed of one trailing dot before the comparison:
// "Registry.INVALID." becomes "registry.invalid" and is refused. Only the last label counts, so
// "invalid.example.org" passes, and an address without "://" has no host at all.
TEST(HasReleaseRegistry, ReservedOrEmptyHostMeansNone) {
  struct Case {
    std::string base;
    bool want;
  } cases[] = {
      {"https://registry.vantrel.invalid/api/packages/vt-admin/generic/vantrel-yorv-connect", false},
      {"https://Registry.INVALID./x", false},
      {"https://invalid/x", false},
      {"https://reg.invalid:8443/x", false},
      {"", false},
      {"https://", false},
      {"registry.example.org/x", false},
      {"https://registry.example.org/api/packages/vt-admin/generic/vantrel-yorv-connect", true},
      {"https://registry.example.org:8443", true},
      {"https://invalid.example.org/x", true},
  };
  for (const Case& c : cases) EXPECT_EQ(HasReleaseRegistry(c.base), c.want) << c.base;
}

TEST(CurlArgs, NeverTurnsOffCertificateChecks) {
  const std::vector<std::string> args = CurlArgs("https://h/x", "/tmp/out");
  // curl honours -q only as its first argument.
  EXPECT_EQ(args.front(), "-q") << "curlrc must not be read";
  for (const char* bad : {"-k", "--insecure", "--proxy-insecure", "--cacert", "--capath", "--remove-on-error"}) {
    EXPECT_EQ(std::count(args.begin(), args.end(), bad), 0) << bad;
  }
}

// A file that is missing or cannot be opened reads as an empty string, so comparing contents also
// covers the case where curl wrote nothing.
std::string Slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A local HTTPS server with a throw-away certificate, to see what the real
// curl does with our arguments.
const char kServer[] = R"PY(
import http.server, ssl, sys
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def send(self, code, body, loc=None):
        self.send_response(code)
        if loc: self.send_header('Location', loc)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        port = self.server.server_address[1]
        routes = {
            '/ok': (200, b'program-bytes', None),
            '/missing': (404, b'<html>no such version</html>', None),
            '/to-https': (302, b'', 'https://127.0.0.1:%d/ok' % port),
            '/to-http': (302, b'', 'http://127.0.0.1:%d/ok' % port),
            '/loop': (302, b'', '/loop'),
            '/v[1-3]/p': (200, b'program-bytes', None),
            '/v{nope,good}/p': (200, b'program-bytes', None),
        }
        self.send(*routes.get(self.path, (500, b'?', None)))
srv = http.server.HTTPServer(('127.0.0.1', 0), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print(srv.server_address[1], flush=True)
srv.serve_forever()
)PY";

// Tests run against the one server, so each must leave it usable; SetUp restores the two things a
// test may change, the trust store variable and the output file.
class RealCurl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/yorv-curl-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    if (RunProcess("curl", {"--version"}, ChildOutput::kDiscarded) ||
        RunProcess("openssl",
                   {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                    dir + "/key.pem", "-out", dir + "/cert.pem", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                    "subjectAltName=IP:127.0.0.1"},
                   ChildOutput::kDiscarded)) {
      skip = "curl or openssl is missing";
      return;
    }
    std::ofstream(dir + "/server.py") << kServer;
    int out[2];
    // Both ends close on exec; the server keeps only the copy that adddup2 makes as its standard
    // output.
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string script = dir + "/server.py", cert = dir + "/cert.pem", key = dir + "/key.pem";
    char* argv[] = {const_cast<char*>("python3"), script.data(), cert.data(), key.data(), nullptr};
    // posix_spawnp returns an error number and leaves the pid unspecified on failure, so it is set
    // back to -1 for the checks that follow.
    if (posix_spawnp(&server, "python3", &fa, nullptr, argv, environ) != 0) server = -1;
    posix_spawn_file_actions_destroy(&fa);
    // While this process held the write end, a server that died early would never give end of
    // file, and poll would wait out its ten seconds.
    close(out[1]);
    std::string line;
    // The server binds port 0, lets the system choose and prints the number once its socket is
    // listening, so the line gives the port and also says that connections will be accepted.
    pollfd p{out[0], POLLIN, 0};
    char c;
    while (server > 0 && poll(&p, 1, 10000) > 0 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    // Silence, an early exit or a failed spawn leaves the line empty, which atoi turns into 0.
    port = std::atoi(line.c_str());
    if (port <= 0) skip = "the python3 HTTPS server did not start";
    // Only our own arguments and the test's trust store may matter.
    for (const char* v :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      // NOLINTNEXTLINE(concurrency-mt-unsafe): the test's environment, before any thread
      unsetenv(v);
    }
  }
  static void TearDownTestSuite() {
    // The check matters: kill with pid -1 would signal every process this user may signal.
    if (server > 0) {
      kill(server, SIGKILL);
      waitpid(server, nullptr, 0);
    }
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the test's environment, before any thread
    unsetenv("CURL_CA_BUNDLE");
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  void SetUp() override {
    if (port <= 0) {
      // The text is empty when setup stopped at mkdtemp or pipe2, which record no reason of their
      // own.
      const std::string why = skip.empty() ? "setup failed" : skip;
      // Under CI a test that cannot run fails (scripts/install-deps.sh
      // installs curl, openssl and python3).
      if (const char* ci = std::getenv("CI"); ci != nullptr && *ci != '\0') FAIL() << why;
      GTEST_SKIP() << why;
    }
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the test's environment, before any thread
    setenv("CURL_CA_BUNDLE", (dir + "/cert.pem").c_str(), 1);
    // A file left by an earlier test could make a failed fetch look like a good one.
    std::filesystem::remove(Out());
  }
  static std::string Url(const std::string& path) { return "https://127.0.0.1:" + std::to_string(port) + path; }
  static std::string Out() { return dir + "/download.tmp"; }
  static Error Fetch(const std::string& address) {
    return RunProcess("curl", CurlArgs(address, Out()), ChildOutput::kDiscarded);
  }

  static inline std::string dir, skip;
  static inline pid_t server = -1;
  static inline int port = 0;
};

TEST_F(RealCurl, FetchesOverHttpsAndFollowsHttpsRedirects) {
  ASSERT_FALSE(Fetch(Url("/ok")));
  EXPECT_EQ(Slurp(Out()), "program-bytes");
  // Without this the second comparison could pass on the bytes of the first fetch.
  std::filesystem::remove(Out());
  ASSERT_FALSE(Fetch(Url("/to-https")));
  EXPECT_EQ(Slurp(Out()), "program-bytes");
}

// A version is part of the address as it stands, never a pattern of several
// (any other path answers 500, a failure under --fail).
TEST_F(RealCurl, VersionIsNoPattern) {
  // Without --globoff curl would expand the first path to /v1/p, /v2/p and /v3/p, none of which
  // the server knows; the literal path is the one that answers with the program.
  for (const char* path : {"/v[1-3]/p", "/v{nope,good}/p"}) {
    Error err = Fetch(Url(path));
    EXPECT_FALSE(err) << path << ": " << err.Text();
    EXPECT_EQ(Slurp(Out()), "program-bytes") << path;
    std::filesystem::remove(Out());
  }
}

// The statuses are curl's own: 22 for an HTTP error under --fail, 1 for a protocol that is not
// allowed, 47 for too many redirects. "--version" has no scheme, so curl takes it as plain HTTP
// and refuses it; read as an option, it would have succeeded.
TEST_F(RealCurl, RefusesWhatMustNotBecomeTheProgram) {
  struct Case {
    const char* what;
    std::string address;
    std::string want;
  } cases[] = {
      {"HTTP error status", Url("/missing"), "exit status 22"},
      {"redirect to plain HTTP", Url("/to-http"), "exit status 1"},
      {"endless redirects", Url("/loop"), "exit status 47"},
      {"plain HTTP address", "http://127.0.0.1:" + std::to_string(port) + "/ok", "exit status 1"},
      // After "--" an address that looks like an option is still an address.
      {"address like an option", "--version", "exit status 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Fetch(c.address).Text(), c.want) << c.what;
    EXPECT_NE(Slurp(Out()), "program-bytes") << c.what;
  }
}

TEST_F(RealCurl, VerifiesTheCertificate) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the test's environment, before any thread
  unsetenv("CURL_CA_BUNDLE");
  // Without the bundle curl falls back to its default trust store, which does not hold the
  // throw-away certificate, and gives status 60 before any data arrives; hence no output file
  // either.
  EXPECT_EQ(Fetch(Url("/ok")).Text(), "exit status 60");
  EXPECT_FALSE(std::filesystem::exists(Out()));
}

}  // namespace
}  // namespace yorv
