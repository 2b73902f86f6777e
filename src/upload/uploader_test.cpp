/*
 * Exercises the upload path from the inside out: single POSTs against an in-process HTTP server,
 * the client's request limit, the retry loop with scripted or real senders, and the public
 * uploader. Coroutines run on an io_context that the test drives on its own thread, while server
 * handlers, client callbacks and offloaded jobs touch test state from other threads, hence the
 * mutexes and condition variables. Retry tests share a fixture that makes a fresh directory
 * holding one small JSON file. Several tests depend on declaration order, since objects used by
 * late callbacks must be destroyed after the objects that make those callbacks.
 */
#include "upload/internal/road.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "body/json_body.h"
#include "http_server.h"
#include "support/logger.h"
#include "upload/internal/http_error.h"

namespace yorv {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::HttpReply;
using e2e::TestHttpServer;

// Runs a coroutine to its end on a fresh io_context.
template <class T>
T RunCoro(asio::awaitable<T> a) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(a), [&](const std::exception_ptr& e, T v) {
    // The rethrow leaves through io.run(), so what the coroutine threw reaches the caller of
    // RunCoro. That is also why `out` can be dereferenced below without a check: the line is
    // reached only after a normal end.
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.run();
  return std::move(*out);
}

void RunVoid(asio::awaitable<void> a) {
  asio::io_context io;
  asio::co_spawn(io, std::move(a), [](const std::exception_ptr& e) {
    // A void coroutine has nothing to hand back, but its exception still has to be rethrown here;
    // a handler that ignored it would let a test pass whose coroutine had thrown.
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

UploadPolicy Policy(const std::string& quarantine = "", std::chrono::milliseconds timeout = 30s,
                    std::chrono::milliseconds delay = 10ms) {
  // Filled by position in the order of the struct's fields: two addresses, key, quarantine
  // directory, attempts, first delay, timeout. The delay comes before the timeout there, the
  // reverse of this function's parameters, and both have the same type, so the compiler would not
  // notice a swap.
  return UploadPolicy{"", "", "", quarantine, 5, delay, timeout};
}

std::unique_ptr<UploadRoad> MakeUploader(const std::string& quarantine = "", std::chrono::milliseconds timeout = 30s,
                                         std::chrono::milliseconds delay = 10ms) {
  return UploadRoad::Create(Policy(quarantine, timeout, delay), ProcessLogger()).value();
}

TEST(SendRequest, HeadersBodyAndAnswers) {
  TestHttpServer server([](const e2e::HttpExchange&, size_t i) {
    // Indexed by the server's request count. The requests go one after another, so loop step i
    // meets status i; a request sent twice would shift the rest and run past the end of the array.
    const int statuses[] = {200, 201, 204, 300, 404, 500};
    HttpReply r;
    r.status = statuses[i];
    // The last byte, 0xFF, is never valid in UTF-8. The checks below expect it unchanged in both
    // the error's body and its text, so neither may re-encode or cut the answer.
    r.body = i < 3 ? "ignored" : "line1\nline2 \xFF";
    return r;
  });
  const auto up_road = MakeUploader();
  UploadRoad& up = *up_road;
  std::stop_source ctx;
  const std::string body(100000, 'b');
  for (int i = 0; i < 6; ++i) {
    Error err = RunCoro(
        up.SendRequest(ctx.get_token(), server.Base() + "/api/incident/generic", body, "application/json", "s3cr3t"));
    if (i < 3) {
      EXPECT_FALSE(err) << i << ": " << err.Text();
    } else {
      // The status is read from the typed error, not from the message. The assertion stops the
      // test on null, because the next lines go through the pointer. The 300 answer has no
      // Location and counts as a failure like 404 and 500.
      const HttpError* he = err.As<HttpError>();
      ASSERT_NE(he, nullptr) << err.Text();
      const int want[] = {300, 404, 500};
      EXPECT_EQ(he->status_code, want[i - 3]);
      EXPECT_EQ(he->body, "line1\nline2 \xFF");
      EXPECT_EQ(err.Text(), "HTTP Error: status code " + std::to_string(want[i - 3]) + ", body: line1\nline2 \xFF");
    }
  }
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 6u);
  for (auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/incident/generic");
    EXPECT_EQ(r.headers["content-type"], "application/json");
    EXPECT_EQ(r.headers["authorization"], "Bearer s3cr3t");
    EXPECT_EQ(r.headers["content-length"], "100000");
    // The 100000-byte body goes out without an Expect header, so no round trip is spent waiting
    // for the server's consent first.
    EXPECT_EQ(r.headers.count("expect"), 0u);
    EXPECT_EQ(r.body, body);
  }
  // One client: the connection is reused.
  EXPECT_EQ(server.Connections(), 1);
}

TEST(SendRequest, RedirectToAnotherHostDropsTheKey) {
  // Declared before `first`, whose handler refers to it, so that it is destroyed after `first`.
  TestHttpServer other;
  TestHttpServer first([&](const e2e::HttpExchange& ex, size_t) {
    HttpReply r;
    if (ex.target == "/same") {
      // A 307 makes the client repeat the same method and body at the new address, which is why
      // the far server is expected to receive "x" below.
      r.status = 307;
      r.headers = {{"Location", "/landed"}};
    } else if (ex.target == "/away") {
      r.status = 307;
      r.headers = {{"Location", other.Base() + "/landed"}};
    }
    return r;
  });
  const auto up_road = MakeUploader();
  UploadRoad& up = *up_road;
  std::stop_source ctx;
  EXPECT_FALSE(RunCoro(up.SendRequest(ctx.get_token(), first.Base() + "/same", "x", "application/json", "k1")));
  EXPECT_FALSE(RunCoro(up.SendRequest(ctx.get_token(), first.Base() + "/away", "x", "application/json", "k1")));
  auto mine = first.Requests();
  // Three requests: /same, the /landed it leads to, and /away. The second landing goes to the
  // other server, so it is counted there and not here.
  ASSERT_EQ(mine.size(), 3u);
  EXPECT_EQ(mine[1].target, "/landed");
  // The relative Location stays on the same host and port, so the key is sent again.
  EXPECT_EQ(mine[1].headers["authorization"], "Bearer k1");
  auto theirs = other.Requests();
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0].headers.count("authorization"), 0u);
  EXPECT_EQ(theirs[0].body, "x");
}

TEST(SendRequest, RedirectToOtherSchemesIsRefused) {
  TestHttpServer server([](const e2e::HttpExchange&, size_t) {
    HttpReply r;
    r.status = 307;
    r.headers = {{"Location", "file:///etc/passwd"}};
    return r;
  });
  const auto up_road = MakeUploader();
  UploadRoad& up = *up_road;
  std::stop_source ctx;
  Error err = RunCoro(up.SendRequest(ctx.get_token(), server.Base() + "/x", "x", "application/json", "k"));
  ASSERT_TRUE(err);
  // The error is not an HttpError: the refused redirect is reported as a failed exchange, not as a
  // 307 answer with a status and a body.
  EXPECT_EQ(err.As<HttpError>(), nullptr);
}

TEST(SendRequest, CancellationAndTimeoutAbortRequestsInFlight) {
  TestHttpServer server([](const e2e::HttpExchange&, size_t) {
    HttpReply r;
    r.hang = true;
    return r;
  });
  const auto up_road = MakeUploader("", 400ms);
  UploadRoad& up = *up_road;
  std::stop_source never;
  auto start = std::chrono::steady_clock::now();
  Error err = RunCoro(up.SendRequest(never.get_token(), server.Base() + "/x", "x", "application/json", "k"));
  // The missing first letter lets the search match both "Timed out" and "timed out".
  EXPECT_NE(err.Text().find("imed out"), std::string::npos) << err.Text();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);

  const auto patient_road = MakeUploader("", 30s);
  UploadRoad& patient = *patient_road;
  std::stop_source ctx;
  std::thread canceller([&] {
    // The server has already counted the timed-out /x, so the second request is /y. Stopping only
    // then makes sure the request has reached the server and is cancelled in flight, not before it
    // starts.
    server.WaitForRequests(2, 5s);
    ctx.request_stop();
  });
  err = RunCoro(patient.SendRequest(ctx.get_token(), server.Base() + "/y", "x", "application/json", "k"));
  canceller.join();
  EXPECT_EQ(err.Text(), "POST " + server.Base() + "/y: context canceled");
  // The cancelled request must also have left the client's own count by the time its task is
  // resumed.
  EXPECT_EQ(patient.Client().InFlight(), 0u);
}

// The daemon can end with requests in flight (the event stream ended): the
// client's shutdown ends them, and each ending reports to the request slots,
// which must outlive it (ASan sees the order).
TEST(Uploader, DestroyedWithRequestsInFlight) {
  TestHttpServer server([](const e2e::HttpExchange&, size_t) {
    HttpReply r;
    r.hang = true;
    return r;
  });
  asio::io_context io;
  std::stop_source ctx;
  auto up = UploadRoad::Create(Policy("", 30s, 10ms), ProcessLogger()).value();
  std::vector<Error> ended;
  const std::string url = server.Base() + "/x", key = "k";
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(io, up->SendRequest(ctx.get_token(), url, "x", "application/json", key),
                   [&](const std::exception_ptr&, Error err) { ended.push_back(std::move(err)); });
  }
  auto busy = asio::make_work_guard(io);  // runs on while the requests are out
  for (auto until = std::chrono::steady_clock::now() + 10s;
       server.Count() < 3 && std::chrono::steady_clock::now() < until;) {
    io.run_for(10ms);
  }
  ASSERT_EQ(server.Count(), 3u);
  // The road goes while three coroutines are still suspended in it. Dropping the guard next lets
  // run() return once their endings have been delivered; with the guard in place it would never
  // return.
  up.reset();
  busy.reset();
  io.run();
  ASSERT_EQ(ended.size(), 3u);
  // The stop source was never used, so the text must name the closed client and not a cancelled
  // context; that tells the two ways of ending apart.
  for (const Error& err : ended) EXPECT_EQ(err.Text(), "POST " + url + ": client closed");
}

TEST(HttpClient, RequestsBeyondTheLimitWaitAndCanBeCancelled) {
  TestHttpServer server([](const e2e::HttpExchange& ex, size_t) {
    HttpReply r;
    r.hang = ex.target == "/hang";
    // The delay keeps answers from coming back before the later posts are made, so that the ten
    // requests overlap and press on the limit of four.
    r.delay = 20ms;
    return r;
  });
  auto client = HttpClient::Create(30s, 4).value();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Result<HttpResponse>> results;
  auto post_many = [&](const std::string& target, const std::stop_token& stop) {
    for (int i = 0; i < 10; ++i) {
      client->Post({server.Base() + target, "x", "a", "k"}, stop, [&](Result<HttpResponse> r) {
        // The callback can run on a thread other than the test's, so the vector is changed and its
        // size tested under the same mutex.
        std::lock_guard<std::mutex> lock(mu);
        results.push_back(std::move(r));
        cv.notify_all();
      });
    }
  };
  auto wait_results = [&](size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 10s, [&] { return results.size() >= n; });
  };
  std::stop_source ctx;
  post_many("/ok", ctx.get_token());
  ASSERT_TRUE(wait_results(10));
  for (auto& r : results) EXPECT_TRUE(r && r->status == 200);
  EXPECT_LE(server.Connections(), 4);

  // All ten callbacks have added their result by now, so nothing else is writing to the vector.
  // Emptying it lets the next wait count from zero again.
  results.clear();
  std::stop_source stop;
  post_many("/hang", stop.get_token());
  // The server's count carries on from the first round: 10 answered requests and the 4 that may
  // hang at once make 14. The sleep after it gives a fifth hanging request time to show up if the
  // limit did not hold.
  ASSERT_TRUE(server.WaitForRequests(14, 5s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server.Count(), 14u) << "only four run at once";
  // Posts still queued count as in flight too: 4 running and 6 waiting make 10. The stop must
  // therefore end both sorts, and ten results are expected after it.
  EXPECT_EQ(client->InFlight(), 10u);
  stop.request_stop();
  ASSERT_TRUE(wait_results(10));
  for (auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().ends_with(": context canceled")) << r.error().Text();
  }
  EXPECT_EQ(client->InFlight(), 0u);
}

// A job runs on a pool thread; its exception comes back to the task that
// offloaded it, on the task's own thread.
TEST(Uploader, OffloadedJobsRethrowInTheirTask) {
  const auto up_road = MakeUploader();
  UploadRoad& up = *up_road;
  for (const bool copy : {false, true}) {
    std::thread::id job_thread, caught_on;
    std::string caught;
    // The closure is a temporary, and the coroutine reaches its captures through it. It lives
    // until the end of the full expression, and RunVoid returns only after the coroutine has
    // ended, so the captures last long enough.
    RunVoid([&]() -> asio::awaitable<void> {
      std::function<void()> job = [&] {
        job_thread = std::this_thread::get_id();
        throw std::runtime_error("disk gone");
      };
      try {
        if (copy) {
          co_await up.OffloadCopy(std::move(job));
        } else {
          co_await up.Offload(std::move(job));
        }
      } catch (const std::runtime_error& e) {
        caught = e.what();
        // Taken inside the handler after the co_await, so it shows where the coroutine was
        // resumed. RunVoid drives its context on the test's thread, which must be the one seen
        // here, while the job must have seen another.
        caught_on = std::this_thread::get_id();
      }
    }());
    EXPECT_EQ(caught, "disk gone") << copy;
    EXPECT_EQ(caught_on, std::this_thread::get_id()) << copy;
    EXPECT_NE(job_thread, std::this_thread::get_id()) << copy;
  }
}

TEST(SendRequest, ConnectionRefusedIsAnError) {
  int port;
  {
    TestHttpServer gone;
    // The server picks a port and is then destroyed, which leaves a port number that was just in
    // use and now has no listener.
    port = gone.Port();
  }
  const auto up_road = MakeUploader();
  UploadRoad& up = *up_road;
  std::stop_source ctx;
  Error err =
      RunCoro(up.SendRequest(ctx.get_token(), "http://127.0.0.1:" + std::to_string(port) + "/x", "x", "a", "k"));
  // Only the prefix is compared, since the reason after it is worded by lower layers. The prefix
  // has the same form as in the cancellation and shutdown errors: method, full address, colon.
  EXPECT_TRUE(err.Text().starts_with("POST http://127.0.0.1:" + std::to_string(port) + "/x: ")) << err.Text();
}

// Runs `io` in short slices until `done` holds, for at most 5 s.
bool RunUntil(asio::io_context& io, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    io.run_for(2ms);
    // When run_for runs out of work the context is marked stopped, and later calls would return at
    // once without running handlers posted since. Restarting after each slice keeps the loop able
    // to pick up work that arrives from other threads.
    io.restart();
  }
  return done();
}

class RetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place; a string literal could
    // not be passed.
    char tmpl[] = "/tmp/yorv-retry-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ + "/in/4711.json";
    fs::create_directories(dir_ + "/in");
    std::ofstream(file_) << "{}";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A sender that answers from a list, one entry per attempt.
  UploadRoad::Sender Scripted(const std::vector<Error>& results, int* calls,
                              std::stop_source* cancel_after_first = nullptr) {
    // The list is copied into the sender, but `calls` and the stop source are kept as pointers and
    // must outlive each attempt. The coroutine reads the captures from the closure, so the sender
    // itself must also stay alive until the attempt ends.
    return [results, calls, cancel_after_first](UploadRoad&, std::stop_token, std::string, std::string, std::string,
                                                FileSeen&) -> asio::awaitable<Error> {
      int i = (*calls)++;
      // The stop comes from inside the attempt, before its answer is returned. The attempt
      // therefore still completes, and the stop is first met by whatever the retry loop does next.
      if (cancel_after_first) cancel_after_first->request_stop();
      // Past the end of the list the last entry repeats, so {fail} answers all five attempts with
      // a failure. The list must not be empty, since back() would then have nothing to return.
      co_return i < static_cast<int>(results.size()) ? results[i] : results.back();
    };
  }
  std::string dir_, file_;
};

// The public road: each kind goes to its own address beneath the API with
// the policy's key, and the records go to the logger given.
TEST_F(RetryTest, UploadSendsEachKindToItsAddress) {
  TestHttpServer server;
  const std::string pdf = dir_ + "/in/4711.pdf";
  std::ofstream(pdf) << "%PDF-1.4\n";
  const std::string log_path = dir_ + "/log";
  const int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(log_fd, 0);
  {
    // This scope ends the uploader first, then the logger, and only afterwards is the descriptor
    // closed and the log read. The logger must outlive the uploader that writes to it.
    Logger logger(log_fd);
    const auto up_owner = Uploader::Create(UploadPolicy::ForApi(server.Base(), "k9"), logger).value();
    Uploader& up = *up_owner;
    // A default-made stop token has no stop state behind it, so this upload can never be
    // cancelled.
    RunVoid(up.Upload({}, file_, FileKind::kJson));
    RunVoid(up.Upload({}, pdf, FileKind::kPdf));
  }
  close(log_fd);
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/incident/generic");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  EXPECT_EQ(reqs[1].target, "/api/inicdent/pdf");
  EXPECT_TRUE(reqs[1].headers["content-type"].starts_with("multipart/form-data")) << reqs[1].headers["content-type"];
  for (auto& r : reqs) EXPECT_EQ(r.headers["authorization"], "Bearer k9");
  std::ifstream in(log_path);
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("msg=\"Upload finished\" file=" + file_), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"Upload finished\" file=" + pdf), std::string::npos) << log;
}

// With bytes for one body only, a second JSON file waits for them unread,
// then is read and sent once the first request has ended.
TEST_F(RetryTest, AJsonFileWaitsForBytesThenGoes) {
  const std::string second = dir_ + "/in/4712.json";
  std::ofstream(file_, std::ios::trunc) << R"({"casenumber":"4711"})";
  std::ofstream(second) << R"({"casenumber":"4712"})";
  std::mutex mu;
  std::condition_variable cv;
  bool second_waits = false;
  TestHttpServer server([&](const e2e::HttpExchange&, size_t i) {
    std::unique_lock<std::mutex> lock(mu);
    if (i == 0) cv.wait_for(lock, 10s, [&] { return second_waits; });  // bounded: a fault fails, not hangs
    return e2e::HttpReply{};
  });
  SlotLimits slots;
  // Both files are 21 bytes long, so each needs the same share. A budget computed from one of them
  // fits one body exactly and leaves nothing for the second until the first is given back.
  slots.bytes = JsonBuildBytes(fs::file_size(file_));
  // Before the road, so it outlives the engine thread, which may still hold
  // the executor as the last task ends.
  asio::io_context io;
  const auto up_road = UploadRoad::Create(UploadPolicy::ForApi(server.Base(), "k"), ProcessLogger(), slots).value();
  UploadRoad& up = *up_road;
  int finished = 0;
  for (const std::string& path : {file_, second}) {
    asio::co_spawn(io, up.Upload({}, path, FileKind::kJson), [&](const std::exception_ptr&) { ++finished; });
  }
  // The server withholds its first answer until this has been seen, so the first file cannot hand
  // back its bytes early and let the second slip through without waiting.
  ASSERT_TRUE(RunUntil(io, [&] { return up.GetAdmission().BytesWaiting() == 1; }));
  {
    // Changed under the mutex the handler waits with; otherwise the change could fall between its
    // test of the flag and its sleep, and the wake-up would be lost.
    std::lock_guard<std::mutex> lock(mu);
    second_waits = true;
  }
  cv.notify_all();
  ASSERT_TRUE(RunUntil(io, [&] { return finished == 2; }));
  std::vector<std::string> bodies;
  for (const auto& r : server.Requests()) bodies.push_back(r.body);
  // Sorted because the test does not depend on which of the two files won the bytes first.
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{R"({"incidentId":"4711"})", R"({"incidentId":"4712"})"}));
  EXPECT_EQ(up.GetAdmission().BytesHeld(), 0u);
}

TEST_F(RetryTest, Outcomes) {
  const Error fail = Error::New("boom");
  struct Case {
    std::vector<Error> results;
    int want_calls;
    bool quarantined;
  };
  // Success ends the task at once, two failures cost two more calls, and a lasting failure uses
  // all five and is copied. An empty file, recognised even inside a wrapping error, ends after one
  // call with no further attempts and no copy.
  const Case cases[] = {
      {{Error()}, 1, false},
      {{fail, fail, Error()}, 3, false},
      {{fail}, 5, true},
      {{Error::Wrap("ctx", ErrEmptyFile())}, 1, false},
  };
  for (const Case& c : cases) {
    // Clears the copy left by an earlier row, which would make a later one look quarantined. It
    // also means that the road has to create both q and q/sub itself.
    fs::remove_all(dir_ + "/q");
    const auto up_road = MakeUploader(dir_ + "/q/sub");
    UploadRoad& up = *up_road;
    std::stop_source ctx;
    int calls = 0;
    // Every outcome here finishes the file: the hook runs once, after the
    // last attempt and after the quarantine copy.
    std::vector<std::pair<int, bool>> finished;
    Uploader::FinishHook hook = [&](const std::optional<FileStamp>&, const Uploader::FinishRecord&) {
      // Records the state at the moment the hook runs, not after the task. The given-up row must
      // yield exactly {5, true}; a hook called before the copy was made would yield {5, false}.
      finished.emplace_back(calls, fs::exists(dir_ + "/q/sub/4711.json"));
    };
    RunVoid(up.UploadWithRetry(ctx.get_token(), file_, "http://unused", "k", Scripted(c.results, &calls),
                               {.on_finish = hook}));
    EXPECT_EQ(calls, c.want_calls);
    EXPECT_EQ(fs::exists(dir_ + "/q/sub/4711.json"), c.quarantined);
    EXPECT_EQ(finished, (std::vector<std::pair<int, bool>>{{c.want_calls, c.quarantined}}));
    EXPECT_TRUE(fs::exists(file_)) << "the watched file stays";
  }
}

size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  // The search resumes one character after the last match, so overlapping matches count too: "aa"
  // is found twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The task's last record is the finish hook's to write: the task has ended
// when the hook is told, and the record appears only once the hook calls it.
TEST_F(RetryTest, TheFinishHookWritesTheLastRecord) {
  struct Case {
    std::vector<Error> results;
    const char* record;  // none when the file was given up
  };
  const Case cases[] = {
      {{Error()}, "msg=\"Upload finished\" file="},
      {{ErrEmptyFile()}, "msg=\"Skipping empty file\" file="},
      {{Error::New("boom")}, nullptr},
  };
  for (const Case& c : cases) {
    const std::string log_path = dir_ + "/log";
    // O_EXCL makes the open below fail if the log of the previous row is still there.
    fs::remove(log_path);
    const int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(log_fd, 0);
    auto read_log = [&] {
      std::ifstream in(log_path);
      return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    {
      Logger logger(log_fd, Level::kDebug);
      const auto up = UploadRoad::Create(Policy("", 30s, 1ms), logger).value();
      int calls = 0;
      // Declared after the logger and the road, so it is destroyed before them and the record it
      // holds is never left behind by what it may use.
      Uploader::FinishRecord kept;
      Uploader::FinishHook hook = [&](const std::optional<FileStamp>&, Uploader::FinishRecord record) {
        kept = std::move(record);
      };
      std::stop_source ctx;
      RunVoid(up->UploadWithRetry(ctx.get_token(), file_, "u", "k", Scripted(c.results, &calls), {.on_finish = hook}));
      // Without this flush a missing record would prove nothing, as it might only be waiting in
      // the logger.
      logger.Flush();
      const std::string before = read_log();
      // A file that was given up still reaches the hook, but with an empty record. A hook must
      // therefore test the record before calling it, since calling an empty move_only_function is
      // undefined.
      ASSERT_EQ(static_cast<bool>(kept), c.record != nullptr) << before;
      if (c.record != nullptr) {
        EXPECT_EQ(before.find(c.record), std::string::npos) << before;
        kept();
        logger.Flush();
        EXPECT_EQ(CountOf(read_log(), std::string(c.record) + file_), 1u) << read_log();
      }
    }
    close(log_fd);
  }
}

// Files given to Start wait their turn as records, well past the tasks let
// wait at once: each is sent once, PDFs held up for a stream hold up no
// JSON file, and a stop ends the files still queued with their record,
// every file's hook called once.
TEST_F(RetryTest, StartedFilesWaitTheirTurnByKind) {
  TestHttpServer server([](const e2e::HttpExchange& ex, size_t) {
    HttpReply r;
    r.hang = ex.target == "/api/inicdent/pdf";
    return r;
  });
  constexpr int kFiles = 150;
  std::vector<std::string> paths;
  // PDFs take indices 0 to 149 and JSON files 150 to 299. The checks below rely on this:
  // all_called(kFiles) looks at the JSON half only, all_called(0) at everything.
  for (int i = 0; i < kFiles; ++i) {
    paths.push_back(dir_ + "/in/" + std::to_string(i) + ".pdf");
    std::ofstream(paths.back()) << "%PDF-1.4\n";
  }
  for (int i = 0; i < kFiles; ++i) {
    paths.push_back(dir_ + "/in/" + std::to_string(i) + ".json");
    std::ofstream(paths.back()) << "{}";
  }
  const std::string log_path = dir_ + "/log";
  const int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(log_fd, 0);
  asio::io_context io;
  auto busy = asio::make_work_guard(io);
  std::stop_source stop;
  std::vector<int> calls(paths.size());
  auto all_called = [&](size_t from) {
    return std::all_of(calls.begin() + static_cast<long>(from), calls.end(), [](int n) { return n > 0; });
  };
  {
    Logger logger(log_fd);
    const auto up_owner = Uploader::Create(UploadPolicy::ForApi(server.Base(), "k"), logger).value();
    Uploader& up = *up_owner;
    for (size_t i = 0; i < paths.size(); ++i) {
      up.Start(io.get_executor(), stop.get_token(), paths[i], i < kFiles ? FileKind::kPdf : FileKind::kJson, {},
               [&calls, i](const std::exception_ptr& thrown) {
                 // A file ended by the stop also arrives here without an exception: for the done
                 // hook, cancellation is an ordinary end.
                 EXPECT_FALSE(thrown);
                 ++calls[i];
               });
    }
    ASSERT_TRUE(RunUntil(io, [&] { return all_called(kFiles); })) << "JSON files stuck behind the PDFs";
    EXPECT_TRUE(std::none_of(calls.begin(), calls.begin() + kFiles, [](int n) { return n > 0; }));
    // The PDFs holding the streams are in; the rest wait.
    EXPECT_TRUE(server.WaitForRequests(kFiles + SlotLimits{}.streams, 5s));
    stop.request_stop();
    ASSERT_TRUE(RunUntil(io, [&] { return all_called(0); }));
  }
  close(log_fd);
  for (int n : calls) EXPECT_EQ(n, 1);
  // The same count as before the stop, so no PDF still queued was sent on its way out. The done
  // counts above must be exactly one, which rules out a second call for files that were stopped.
  EXPECT_EQ(server.Count(), size_t(kFiles) + SlotLimits{}.streams);
  std::ifstream in(log_path);
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(CountOf(log, "msg=\"Upload cancelled\" file=" + paths[i] + " "), 1u) << paths[i];
    EXPECT_EQ(CountOf(log, "msg=\"Upload finished\" file=" + paths[kFiles + i] + " "), 1u) << paths[kFiles + i];
  }
}

// Each attempt tells the task's hooks of the file as it opened it, through
// the real senders: a file rewritten after a failed attempt is finished as
// the attempt that delivered it read it; one no attempt could open (a link)
// is finished with no stamp.
TEST_F(RetryTest, HooksSeeTheFileAsEachAttemptOpenedIt) {
  using Stamps = std::vector<std::optional<FileStamp>>;
  const std::string json = dir_ + "/in/f.json", pdf = dir_ + "/in/f.pdf", link = dir_ + "/in/link.json";
  // The first attempt of each file fails, and its file is rewritten meanwhile.
  TestHttpServer server([&](const e2e::HttpExchange&, size_t index) {
    HttpReply r;
    // Requests come in a fixed order: 0 and 1 are the two JSON attempts, 2 and 3 the two PDF
    // attempts, and the link sends none. The rewrite happens before the 500 goes back, so it is in
    // place when the second attempt opens the file.
    if (index == 0) std::ofstream(json) << R"({"casenumber":"2, longer"})";
    if (index == 2) std::ofstream(pdf) << "%PDF-1.4 rewritten";
    if (index == 0 || index == 2) r.status = 500;
    return r;
  });
  std::ofstream(json) << R"({"casenumber":"1"})";
  std::ofstream(pdf) << "%PDF-1.4";
  fs::create_symlink(json, link);
  auto stamp = [](const std::string& path) {
    // stat follows links, so for the link case this gives the target's stamp, which the checks for
    // that case do not use.
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return StampOf(st);
  };
  struct Case {
    std::string path;
    UploadRoad::Sender send;
    bool streamed;
  };
  const Case cases[] = {{json, SendJsonBody, false}, {pdf, SendMultipart, true}, {link, SendJsonBody, false}};
  for (const Case& c : cases) {
    const FileStamp first = stamp(c.path);
    const auto up = MakeUploader("", 30s, 1ms);
    Stamps opens, finished;
    Uploader::FileHooks hooks{
        [&](const std::optional<FileStamp>& s) { opens.push_back(s); },
        [&](const std::optional<FileStamp>& s, const Uploader::FinishRecord&) { finished.push_back(s); }};
    RunVoid(up->UploadWithRetry({}, c.path, server.Base(), "k", c.send, std::move(hooks), c.streamed));
    if (c.path == link) {
      // Five attempts each announce the open and then fail to open, so there are five empty
      // entries and no stamp among them.
      EXPECT_EQ(opens, Stamps(5, std::nullopt));
      EXPECT_EQ(finished, Stamps{std::nullopt});
      continue;
    }
    const FileStamp second = stamp(c.path);
    // If both stamps were equal, the checks below could not tell which attempt's view of the file
    // reached the hooks.
    ASSERT_NE(first, second) << c.path;
    EXPECT_EQ(opens, (Stamps{std::nullopt, first, std::nullopt, second})) << c.path;
    EXPECT_EQ(finished, Stamps{second}) << c.path;
  }
}

// A fault inside a sender (here memory running out) is one failed attempt
// with a record, and the task goes on to its end.
TEST_F(RetryTest, AnExceptionInASenderIsAFailedAttempt) {
  const auto up_road = MakeUploader(dir_ + "/q");
  UploadRoad& up = *up_road;
  std::stop_source ctx;
  int calls = 0;
  const UploadRoad::Sender throwing = [&](UploadRoad&, std::stop_token, std::string, std::string, std::string,
                                          FileSeen&) -> asio::awaitable<Error> {
    ++calls;
    throw std::bad_alloc();
    // Never reached, but it is what makes the lambda a coroutine. Without it the exception would
    // leave the call itself, before there was an awaitable to wait on.
    co_return Error();
  };
  testing::internal::CaptureStdout();
  RunVoid(up.UploadWithRetry(ctx.get_token(), file_, "u", "k", throwing));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(calls, 5);
  EXPECT_NE(out.find("level=ERROR msg=\"Upload attempt ended by an exception\" file=" + file_ +
                     " attempt=5 error=\"unexpected exception: std::bad_alloc\""),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("level=ERROR msg=\"Failed to upload file after multiple retries\" file=" + file_),
            std::string::npos)
      << out;
  EXPECT_TRUE(fs::exists(dir_ + "/q/4711.json"));
}

// A read that stalls (a slow or network file system) holds one file
// thread, not the executor the tasks and timers run on: other files'
// attempts go on meanwhile.
TEST_F(RetryTest, AStalledReadHoldsUpNoOtherTask) {
  asio::io_context io;
  const auto up_road = MakeUploader();
  UploadRoad& up = *up_road;
  std::stop_source ctx;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  auto sender = [&](bool stall) -> UploadRoad::Sender {
    // `stall` is a parameter of the outer lambda and gone once that returns, so it is copied; the
    // rest refers to locals of the test, which outlive the tasks.
    return [&, stall](UploadRoad& u, std::stop_token, std::string, std::string, std::string,
                      FileSeen&) -> asio::awaitable<Error> {
      co_await u.Offload([&] {
        std::unique_lock<std::mutex> lock(mu);
        // Waiting on the condition variable gives the mutex up, so the quick jobs that lock it too
        // are held up only if the stalled one occupies what they run on.
        if (stall) cv.wait_for(lock, 10s, [&] { return release; });  // bounded: a fault fails, not hangs
      });
      co_return Error();
    };
  };
  int stalled_done = 0, quick_done = 0;
  auto task = [&](bool stall, int& done) -> asio::awaitable<void> {
    co_await up.UploadWithRetry(ctx.get_token(), file_, "u", "k", sender(stall));
    ++done;
  };
  asio::co_spawn(io, task(true, stalled_done), asio::detached);
  for (int i = 0; i < 20; ++i) asio::co_spawn(io, task(false, quick_done), asio::detached);
  EXPECT_TRUE(RunUntil(io, [&] { return quick_done == 20; }));
  EXPECT_EQ(stalled_done, 0);
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(RunUntil(io, [&] { return stalled_done == 1; }));
}

TEST_F(RetryTest, CancellationIsSeenBeforeTheNextAttemptOnly) {
  const auto up_road = MakeUploader(dir_ + "/q");
  UploadRoad& up = *up_road;
  std::stop_source ctx;
  int calls = 0;
  bool finished = false;
  Uploader::FinishHook hook = [&](const std::optional<FileStamp>&, const Uploader::FinishRecord&) { finished = true; };
  // The stop comes during the first attempt, which then fails. The task ends without a second
  // attempt, and since it was not given up after five failures there is no copy and no call of the
  // finish hook.
  RunVoid(up.UploadWithRetry(ctx.get_token(), file_, "u", "k", Scripted({Error::New("x")}, &calls, &ctx),
                             {.on_finish = hook}));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(fs::exists(dir_ + "/q"));
  EXPECT_FALSE(finished) << "a cancelled upload has not finished";

  calls = 0;
  RunVoid(up.UploadWithRetry(ctx.get_token(), file_, "u", "k", Scripted({Error()}, &calls)));
  EXPECT_EQ(calls, 0) << "a task started after the cancellation sends nothing";
}

TEST_F(RetryTest, BackOffDoublesAndFollowsTheLastAttempt) {
  const auto up_road = MakeUploader("", 30s, 20ms);
  UploadRoad& up = *up_road;
  std::stop_source ctx;
  int calls = 0;
  auto start = std::chrono::steady_clock::now();
  RunVoid(up.UploadWithRetry(ctx.get_token(), file_, "u", "k", Scripted({Error::New("x")}, &calls)));
  EXPECT_EQ(calls, 5);
  // The waits are 20, 40, 80, 160 and 320 ms, 620 ms in all, or 31 times the first. Without the
  // wait after the fifth attempt the sum would be 300 ms, so the bound also shows that the last
  // wait takes place.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 31 * 20ms);
}

// An attempt reads its file only once it holds a slot; a task still waiting
// for one at the shutdown sends nothing.
TEST_F(RetryTest, AttemptsWaitForASlot) {
  asio::io_context io;
  // One slot, with a maximum of one, so the number cannot grow and the test can block the task
  // just by holding that slot.
  const auto up_road = UploadRoad::Create(Policy("", 30s, 10ms), ProcessLogger(), SlotLimits{1, 1, 10ms}).value();
  UploadRoad& up = *up_road;
  std::stop_source ctx;
  bool held = false;
  auto hold = [&]() -> asio::awaitable<void> { held = co_await up.GetAdmission().Acquire(ctx.get_token()); };
  int calls = 0, finished = 0;
  const UploadRoad::Sender delivered = Scripted({Error()}, &calls);
  auto task = [&]() -> asio::awaitable<void> {
    co_await up.UploadWithRetry(ctx.get_token(), file_, "u", "k", delivered);
    ++finished;
  };

  asio::co_spawn(io, hold(), asio::detached);
  ASSERT_TRUE(RunUntil(io, [&] { return held; }));
  asio::co_spawn(io, task(), asio::detached);
  ASSERT_TRUE(RunUntil(io, [&] { return up.GetAdmission().Waiting() == 1; }));
  io.run_for(100ms);  // several windows: the limit stays at its maximum
  io.restart();
  EXPECT_EQ(calls, 0);
  // Gives back the slot taken by hold(), which the waiting task then takes. Acquire and Release
  // must pair up, and the zero holders checked below show that the task returned its own slot as
  // well.
  up.GetAdmission().Release();
  ASSERT_TRUE(RunUntil(io, [&] { return finished == 1; }));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(up.GetAdmission().Holders(), 0u);

  held = false;
  asio::co_spawn(io, hold(), asio::detached);
  ASSERT_TRUE(RunUntil(io, [&] { return held; }));
  asio::co_spawn(io, task(), asio::detached);
  ASSERT_TRUE(RunUntil(io, [&] { return up.GetAdmission().Waiting() == 1; }));
  ctx.request_stop();
  // The test still holds the only slot here, so the task can end only because the stop itself
  // wakes a waiter.
  ASSERT_TRUE(RunUntil(io, [&] { return finished == 2; }));
  EXPECT_EQ(calls, 1) << "cancelled while waiting: no attempt";
  up.GetAdmission().Release();
}

// Streamed uploads that get no answer run no more than the stream slots at
// once, however many windows pass (the request slots alone would double),
// and hold up no other upload; the others start as slots come free.
TEST_F(RetryTest, StreamsKeepToTheirSlots) {
  asio::io_context io;
  const auto up_road =
      UploadRoad::Create(Policy("", 30s, 10ms), ProcessLogger(), SlotLimits{1, 8, 10ms, uint64_t(1) << 20, 2}).value();
  UploadRoad& up = *up_road;
  std::stop_source ctx;
  // Set to the latest possible time, so it never fires by itself; cancelling it is the "answer"
  // that wakes every attempt waiting on it.
  asio::steady_timer answer(io, asio::steady_timer::time_point::max());
  bool answered = false;
  int calls = 0, finished = 0;
  const UploadRoad::Sender slow = [&](UploadRoad&, std::stop_token, std::string, std::string, std::string,
                                      FileSeen&) -> asio::awaitable<Error> {
    ++calls;
    boost::system::error_code ec;
    // cancel() ends only the waits already begun, so an attempt that starts later must see the
    // flag and skip the wait, or it would hang. The redirected error code keeps the cancelled wait
    // from throwing, which would count as a failed attempt.
    if (!answered) co_await answer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return Error();
  };
  auto task = [&]() -> asio::awaitable<void> {
    co_await up.UploadWithRetry(ctx.get_token(), file_, "u", "k", slow, {}, true);
    ++finished;
  };
  for (int i = 0; i < 5; ++i) asio::co_spawn(io, task(), asio::detached);
  ASSERT_TRUE(RunUntil(io, [&] { return calls == 2; }));
  io.run_for(150ms);  // many windows without an answer
  io.restart();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(up.GetAdmission().Limit(), 2u) << "streams waiting for their own slots do not make it grow";

  // Without the stream slots the same tasks would grow the request slots.
  int plain_calls = 0;
  auto plain = [&]() -> asio::awaitable<void> {
    co_await up.UploadWithRetry(ctx.get_token(), file_, "u", "k",
                                [&](UploadRoad& u, std::stop_token c, std::string f, std::string t, std::string k,
                                    FileSeen& seen) -> asio::awaitable<Error> {
                                  ++plain_calls;
                                  // Passes through the same slow sender, so a plain attempt raises
                                  // both counters. That is why the streamed ones are counted as
                                  // the difference: 5 calls less 3 plain ones leaves 2.
                                  co_return co_await slow(u, c, f, t, k, seen);
                                });
    ++finished;
  };
  for (int i = 0; i < 3; ++i) asio::co_spawn(io, plain(), asio::detached);
  // With two streams holding slots, the three plain tasks need five at once to run together, so
  // the limit has to climb past the 2 seen above, within its maximum of 8.
  ASSERT_TRUE(RunUntil(io, [&] { return up.GetAdmission().Limit() >= 4; }));
  ASSERT_TRUE(RunUntil(io, [&] { return plain_calls == 3; }));
  io.run_for(100ms);
  io.restart();
  EXPECT_EQ(calls - plain_calls, 2) << "no more streams than their slots, with request slots to spare";

  // Set before the cancel, so that the three streams still queued find it when slots come free.
  // All eight tasks, five streamed and three plain, then end after one attempt each.
  answered = true;
  answer.cancel();
  ASSERT_TRUE(RunUntil(io, [&] { return finished == 8; }));
  EXPECT_EQ(calls, 8);
}

}  // namespace
}  // namespace yorv
