#include "upload/internal/http_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "http_server.h"
#include "upload/internal/curl_transfer.h"
#include "upload/internal/http_error.h"

namespace yorv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::HttpReply;
using e2e::TestHttpServer;

Result<HttpResponse> PostAndWait(HttpClient& client, HttpRequest req) {
  std::stop_source ctx;
  std::promise<Result<HttpResponse>> p;
  client.Post(std::move(req), ctx.get_token(), [&](Result<HttpResponse> r) { p.set_value(std::move(r)); });
  return p.get_future().get();
}

class StreamedBody : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/yorv-stream-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A file holding `content`, opened with its offset at the end: the body
  // is read from the start whatever the descriptor's position.
  UniqueFd FileWith(const std::string& content) {
    const std::string path = dir_ + "/f";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    lseek(fd.Get(), 0, SEEK_END);
    return fd;
  }

  HttpRequest Streamed(const std::string& url, const std::string& head, const std::string& content, uint64_t size,
                       const std::string& tail) {
    HttpRequest req{url, head, "application/pdf", "k"};
    req.file = FileWith(content);
    req.file_size = size;
    req.tail = tail;
    return req;
  }

  std::string dir_;
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Head, file and tail arrive in order with one exact Content-Length, also
// when a 307 makes curl send the whole body a second time.
TEST_F(StreamedBody, HeadFileAndTailAreSentWholeAndResentOnRedirect) {
  TestHttpServer server([](const e2e::HttpExchange& ex, size_t) {
    HttpReply r;
    if (ex.target == "/moved") {
      r.status = 307;
      r.headers = {{"Location", "/landed"}};
    }
    return r;
  });
  struct Case {
    std::string head;
    size_t file;
    std::string tail;
  };
  const Case cases[] = {
      {"--b\r\nhead\r\n\r\n", 1 << 20 | 3, "\r\n--b--\r\n"},  // several reads of the file
      {"", 1, ""},
      {"h", 0, "t"},
      {"", 0, ""},
  };
  auto client = HttpClient::Create(30s).value();
  for (const Case& c : cases) {
    for (const char* target : {"/direct", "/moved"}) {
      const size_t before = server.Count();
      const std::string content = Pattern(c.file);
      auto resp = PostAndWait(*client, Streamed(server.Base() + target, c.head, content, c.file, c.tail));
      ASSERT_TRUE(resp) << resp.error().Text();
      EXPECT_EQ(resp->status, 200);
      auto reqs = server.Requests();
      const std::string want = c.head + content + c.tail;
      ASSERT_EQ(reqs.size(), before + (std::string(target) == "/moved" ? 2 : 1));
      for (size_t i = before; i < reqs.size(); ++i) {
        EXPECT_EQ(reqs[i].headers["content-length"], std::to_string(want.size())) << target;
        EXPECT_EQ(reqs[i].headers.count("transfer-encoding"), 0u);
        EXPECT_TRUE(reqs[i].body == want) << target << " file " << c.file << ": " << reqs[i].body.size();
      }
    }
  }
}

// The size given is the size at open; a file found shorter or longer while
// it is read fails the request instead of sending a body of another length.
TEST_F(StreamedBody, AFileOfAnotherSizeFailsTheRequest) {
  TestHttpServer server;
  auto client = HttpClient::Create(30s).value();
  const std::string content = Pattern(200000);
  struct Case {
    uint64_t size;
    std::string why;
  };
  const Case cases[] = {
      {300000, "the file changed while it was sent: it ended after 200000 of 300000 bytes"},
      {100000, "the file changed while it was sent: it is longer than its 100000 bytes at open"},
      {0, "the file changed while it was sent: it is longer than its 0 bytes at open"},
  };
  for (const Case& c : cases) {
    auto resp = PostAndWait(*client, Streamed(server.Base() + "/x", "head", content, c.size, "tail"));
    ASSERT_FALSE(resp) << c.size;
    EXPECT_EQ(resp.error().Text(), "POST " + server.Base() + "/x: " + c.why);
  }
  EXPECT_EQ(server.Count(), 0u) << "no request was completed";
  EXPECT_EQ(client->InFlight(), 0u);
}

// An error answer's body is kept up to 64 KiB whatever its length, and the
// error says when it was cut and how long the body was.
TEST(HttpAnswers, ErrorBodiesAreKeptUpToABound) {
  constexpr uint64_t kBound = 64 * 1024;
  TestHttpServer server([](const e2e::HttpExchange& ex, size_t) {
    HttpReply r;
    r.status = 500;
    r.body = "E";
    r.pad = std::stoull(ex.target.substr(1)) - 1;
    return r;
  });
  auto client = HttpClient::Create(30s).value();
  for (uint64_t length : {kBound, kBound + 1, uint64_t{8} << 20}) {
    auto resp = PostAndWait(*client, {server.Base() + "/" + std::to_string(length), "x", "a", "k"});
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->status, 500);
    EXPECT_EQ(resp->body_length, length);
    const std::string kept = "E" + std::string(std::min(length, kBound) - 1, '.');
    EXPECT_TRUE(resp->body == kept) << resp->body.size();
    const std::string text = NewHttpError(500, resp->body, resp->body_length).Text();
    const std::string head = "HTTP Error: status code 500, body: " + kept;
    if (length == kBound) {
      EXPECT_TRUE(text == head) << text.size();
    } else {
      EXPECT_TRUE(text == head + "\u2026 (cut, " + std::to_string(length) + " bytes)") << text.substr(head.size());
    }
  }
}

// A 2xx status means delivered: a body that is long, or announced and never
// sent, neither fails the request nor holds it until the time-out. An error
// answer that stalls still fails.
TEST(HttpAnswers, A2xxIsDeliveredWhateverBecomesOfItsBody) {
  TestHttpServer server([](const e2e::HttpExchange& ex, size_t) {
    HttpReply r;
    r.status = ex.target == "/error-stalls" ? 503 : 200;
    r.body = "12345";
    r.pad = ex.target == "/long" ? 8 << 20 : 999995;
    r.stall = ex.target != "/long";
    return r;
  });
  struct Case {
    const char* target;
    std::chrono::milliseconds timeout;
    long status;  // 0: the request fails
  };
  const Case cases[] = {{"/stalls", 20s, 200}, {"/long", 20s, 200}, {"/error-stalls", 3s, 0}};
  for (const Case& c : cases) {
    auto client = HttpClient::Create(c.timeout).value();
    auto resp = PostAndWait(*client, {server.Base() + c.target, "x", "a", "k"});
    if (c.status == 0) {
      ASSERT_FALSE(resp) << c.target;
      EXPECT_NE(resp.error().Text().find("timed out"), std::string::npos) << resp.error().Text();
    } else {
      ASSERT_TRUE(resp) << c.target << ": " << resp.error().Text();
      EXPECT_EQ(resp->status, c.status);
      EXPECT_EQ(resp->body, "");
    }
  }
}

// A client error names the address, never a password it holds.
TEST(HttpAnswers, ErrorsShowNoPassword) {
  int port;
  {
    TestHttpServer gone;
    port = gone.Port();
  }
  auto client = HttpClient::Create(30s).value();
  const std::string at = "127.0.0.1:" + std::to_string(port) + "/x";
  auto resp = PostAndWait(*client, {"http://svc:pa55@" + at, "x", "a", "k"});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Text().starts_with("POST http://svc:xxxxx@" + at + ": ")) << resp.error().Text();
  EXPECT_EQ(resp.error().Text().find("pa55"), std::string::npos) << resp.error().Text();
}

// An option libcurl refuses is never passed over: the handle is dropped,
// the request fails saying which option, and nothing is sent. An older
// libcurl refuses the https-only rules so, as options it does not know.
TEST(HttpOptions, ARefusedOptionFailsTheRequestUnsent) {
  CURL* e = curl_easy_init();
  ASSERT_NE(e, nullptr);
  CurlOptions o(e);
  o.Set(CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR", "http,https");
  EXPECT_EQ(o.Refused(), "");
  const auto unknown = static_cast<CURLoption>(CURLOPTTYPE_STRINGPOINT + 9999);
  o.Set(unknown, "CURLOPT_NOT_YET", "x");
  const std::string refused = "libcurl refused CURLOPT_NOT_YET: An unknown option was passed in to libcurl";
  EXPECT_EQ(o.Refused(), refused);
  o.Set(CURLOPT_URL, "CURLOPT_URL", std::string(9 << 20, 'a').c_str());  // would be refused too
  EXPECT_EQ(o.Refused(), refused) << "the first refusal is the one told";
  curl_easy_cleanup(e);

  // Through the client: an address longer than libcurl takes, on the handle
  // the request before used (which still holds that request's address).
  TestHttpServer server;
  std::unique_ptr<HttpClient> client = HttpClient::Create(10s).value();
  ASSERT_TRUE(PostAndWait(*client, HttpRequest{server.Base() + "/first", "1", "text/plain", "k"}));
  const std::string long_url = server.Base() + "/" + std::string(9 << 20, 'a');
  Result<HttpResponse> r = PostAndWait(*client, HttpRequest{long_url, "2", "text/plain", "k"});
  ASSERT_FALSE(r) << "status " << r->status;
  EXPECT_TRUE(r.error().Text().ends_with(": libcurl refused CURLOPT_URL: A libcurl function was given a bad argument"))
      << r.error().Text().substr(r.error().Text().size() - 200);
  ASSERT_TRUE(PostAndWait(*client, HttpRequest{server.Base() + "/third", "3", "text/plain", "k"}));
  const std::vector<e2e::HttpExchange> got = server.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].target, "/third");
  EXPECT_EQ(got[1].body, "3");
}

double ProcessCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Idle connections stay watched between requests. One the server closes
// meanwhile is let go of, not woken for again and again; the next request
// goes on a new one, which may get the closed one's number.
TEST(HttpClient, ConnectionsClosedWhileIdleAreReplaced) {
  TestHttpServer server([](const e2e::HttpExchange&, size_t) {
    HttpReply r;
    r.close_quietly = true;
    return r;
  });
  auto client = HttpClient::Create(10s).value();
  for (int i = 0; i < 4; ++i) {
    auto resp = PostAndWait(*client, {server.Base() + "/" + std::to_string(i), "x", "a", "k"});
    ASSERT_TRUE(resp) << i << ": " << resp.error().Text();
    EXPECT_EQ(resp->status, 200);
    // The close reaches the idle connection; a client that kept waking for
    // it would spend this whole pause on the processor.
    const double before = ProcessCpuSeconds();
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(ProcessCpuSeconds() - before, 0.15) << "woken again and again by a closed connection";
  }
  EXPECT_EQ(server.Connections(), 4);
}

// With no descriptor left the engine cannot start, and Create says so
// rather than handing back a client that never answers. In this process,
// not a forked or re-run one: the cross build's tests run under qemu-user,
// which cannot re-run an arm64 program by itself.
TEST(HttpClient, CreateFailsWithoutDescriptors) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Their runtimes need descriptors of their own: UBSan probes memory
  // through a pipe, and with none left reports a false "invalid vptr".
  GTEST_SKIP() << "not under a sanitizer";
#endif
  int lowest_free = 0;
  while (fcntl(lowest_free, F_GETFD) != -1) ++lowest_free;
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  Result<std::unique_ptr<HttpClient>> client = HttpClient::Create(1s);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Text(), "HTTP client: epoll_create1: too many open files");
}

}  // namespace
}  // namespace yorv
