// The daemon against an https API (a self-signed certificate the sandbox's
// /etc trusts) that redirects its uploads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "http_server.h"
#include "sandbox.h"

extern char** environ;

namespace yorv::e2e {
namespace {

namespace fs = std::filesystem;
constexpr auto npos = std::string::npos;

// An https server on 127.0.0.1 (bounded: at most 40 connections, 90 s):
// it takes each request whole and answers "/landed..." with 200, every
// other path with a 307 to argv[4] + "/landed" ("self": itself). Writes
// its port to argv[3] and each request line to standard output.
const char kTlsServer[] = R"(
import socket, ssl, sys, time
cert, key, port_file, target = sys.argv[1:5]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
ls = socket.socket()
ls.bind(("127.0.0.1", 0))
ls.listen(16)
ls.settimeout(1)
port = ls.getsockname()[1]
if target == "self":
    target = "https://127.0.0.1:%d" % port
open(port_file + ".tmp", "w").write(str(port))
__import__("os").rename(port_file + ".tmp", port_file)
end = time.time() + 90
for _ in range(40):
    while time.time() < end:
        try:
            raw, _ = ls.accept()
            break
        except socket.timeout:
            pass
    else:
        break
    try:
        c = ctx.wrap_socket(raw, server_side=True)
        c.settimeout(10)
        data = b""
        while b"\r\n\r\n" not in data:
            data += c.recv(65536)
        head, body = data.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        length = 0
        for h in lines[1:]:
            if h.lower().startswith("content-length:"):
                length = int(h.split(":", 1)[1])
        while len(body) < length:
            body += c.recv(65536)
        path = lines[0].split(" ")[1]
        print(lines[0], flush=True)
        if path.startswith("/landed"):
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
        else:
            c.sendall(("HTTP/1.1 307 Moved\r\nLocation: %s/landed%s\r\nContent-Length: 0\r\n"
                       "Connection: close\r\n\r\n" % (target, path)).encode())
        c.close()
    except Exception as e:
        print("error:", e, flush=True)
        raw.close()
)";

// Makes a key and a certificate for each test, puts the certificate where the sandboxed daemon
// looks for authorities, and stops the Python server at the end. One server runs at a time, as
// server_pid_, the port file and the log are shared by the starts.
class HttpsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    YORV_REQUIRE_SANDBOX();
    dir_ = sb_.DataDir() + "/tls";
    fs::create_directories(dir_);
    // The base address names an IP, so the certificate carries it as an IP subject alternative
    // name; with a common name alone the client's check could fail before any redirect is seen.
    const std::string make_cert =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout " +
        dir_ + "/key.pem -out " + dir_ + "/cert.pem 2>/dev/null";
    ASSERT_EQ(std::system(make_cert.c_str()), 0);
    // Inside the sandbox, the only authority libcurl trusts is this one.
    fs::create_directories(sb_.EtcDir() + "/ssl/certs");
    fs::copy_file(dir_ + "/cert.pem", sb_.EtcDir() + "/ssl/certs/ca-certificates.crt");
  }

  void TearDown() override {
    // TearDown runs even when SetUp skipped or failed. With -1, kill would signal every process it
    // may, hence the test for a started server.
    if (server_pid_ > 0) {
      kill(server_pid_, SIGTERM);
      waitpid(server_pid_, nullptr, 0);
    }
  }

  // Starts the https server; returns its base address.
  std::string StartTlsServer(const std::string& target) {
    const std::string port_file = dir_ + "/port";
    const std::string log = dir_ + "/server.log";
    // With -c, Python's sys.argv[0] is "-c" itself, so the certificate is argv[1] and the target
    // argv[4].
    std::vector<std::string> args = {"python3",         "-c",      kTlsServer, dir_ + "/cert.pem",
                                     dir_ + "/key.pem", port_file, target};
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must stay unchanged until the spawn has
    // returned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Each start empties the log, so it holds the request lines of the latest server alone.
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(posix_spawnp(&server_pid_, "python3", &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // Waits up to 200 times 50 ms, about 10 s. The server renames a finished file into place, so
    // once the file exists the port in it is complete.
    for (int i = 0; i < 200 && !Exists(port_file); ++i) std::this_thread::sleep_for(50ms);
    return "https://127.0.0.1:" + ReadText(port_file);
  }

  Sandbox sb_;
  std::string dir_;
  pid_t server_pid_ = -1;
};

// A POST to an https API is never carried on over plain http, while a
// redirect that stays on https is followed.
TEST_F(HttpsE2E, RedirectToPlainHttpIsNotFollowed) {
  TestHttpServer plain;
  // The 307 sends /api/incident/generic on to /landed/api/incident/generic at the plain server. As
  // 307 keeps method and body, a client that followed it would show up in plain.Count().
  const std::string base = StartTlsServer(plain.Base());
  // Without a port the base is no longer than its prefix, and a failed upload would then prove
  // nothing about redirects.
  ASSERT_TRUE(base.size() > std::string("https://127.0.0.1:").size()) << "no https server";
  const std::string json = sb_.DataDir() + "/json", pdf = sb_.DataDir() + "/pdf";
  fs::create_directories(json);
  fs::create_directories(pdf);
  sb_.WriteConfig(R"({"api_key":"k-7d1e","api_url":")" + base + R"(","json_dir":")" + json + R"(","pdf_dir":")" + pdf +
                  R"("})");
  auto d = sb_.Start({"daemon"});
  ASSERT_TRUE(d->WaitForLine("msg=\"File watcher started\"", 20s)) << d->Output();
  std::ofstream(json + "/a.json") << R"({"casenumber":1})";
  // The failed attempt has to be logged before the count is read, or zero could just mean that
  // nothing was tried yet.
  ASSERT_TRUE(d->WaitForLine("msg=\"Upload attempt failed\" file=" + json + "/a.json attempt=1", 20s)) << d->Output();
  EXPECT_EQ(plain.Count(), 0u) << "the body went out over plain http";
  auto warns = d->LinesWith("msg=\"Upload attempt failed\" file=" + json + "/a.json attempt=1");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_NE(warns[0].find("error=\"POST " + base + "/api/incident/generic: "), npos) << warns[0];

  // The same server, redirecting to itself: an https redirect still goes.
  kill(server_pid_, SIGTERM);
  waitpid(server_pid_, nullptr, 0);
  // Keeps TearDown from signalling a process that has already been collected, should the test end
  // before another one starts.
  server_pid_ = -1;
  // A left-over file would end the wait in StartTlsServer at once and give the old server's port.
  fs::remove(dir_ + "/port");
  const std::string self = StartTlsServer("self");
  sb_.WriteConfig(R"({"api_key":"k-7d1e","api_url":")" + self + R"(","json_dir":")" + json + R"("})");
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(20s), 0) << d->Output();
  d = sb_.Start({"daemon"});
  ASSERT_TRUE(d->WaitForLine("msg=\"File watcher started\"", 20s)) << d->Output();
  std::ofstream(json + "/b.json") << R"({"casenumber":2})";
  EXPECT_TRUE(d->WaitForLine("msg=\"Upload finished\" file=" + json + "/b.json status=uploaded", 20s)) << d->Output();
  const std::string served = ReadText(dir_ + "/server.log");
  // The server redirects /api/incident/generic to its own /landed/api/incident/generic, so this
  // line shows that the redirect was followed and stayed a POST.
  EXPECT_NE(served.find("POST /landed/api/incident/generic HTTP/1.1"), npos) << served;
  EXPECT_EQ(plain.Count(), 0u);
}

}  // namespace
}  // namespace yorv::e2e
