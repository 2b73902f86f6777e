// One HTTP client for the whole process: every request runs concurrently on
// a single engine thread (libcurl's multi interface), so connections are
// reused across uploads and nothing waits behind another request.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "support/cancel.h"
#include "support/error.h"
#include "support/unique_fd.h"

namespace yorv {

// The HTTP engine's buffer for a body read from a file while it is sent,
// held only while it is: each piece costs a turn of the engine's loop, a
// read and a send.
constexpr size_t kStreamBufferBytes = 128 * 1024;

struct HttpRequest {
  std::string url;
  std::string body;  // sent as is, with its exact Content-Length
  std::string content_type;
  std::string api_key;  // sent as "Authorization: Bearer <key>"
  // When `file` is set, the body is `body`, then `file_size` bytes of `file`
  // read from offset 0 while they are sent, then `tail`: a large file is
  // never held in memory. A file that ends early or has grown is a failed
  // request. The request owns the descriptor.
  UniqueFd file;
  uint64_t file_size = 0;
  std::string tail;
};

struct HttpResponse {
  long status = 0;
  // Kept only for answers outside 2xx, and only its first 64 KiB; a 2xx
  // answer is settled once its headers are in, its body not waited for.
  std::string body;
  uint64_t body_length = 0;  // the whole body's length as received
};

// `timeout` bounds one whole exchange, connecting to the end of the answer.
// At most `max_in_flight` requests (0: the default, 1024) run at once, each
// on its own connection; more wait, without a curl handle, for a free slot.
class HttpClient {
 public:
  using Done = std::function<void(Result<HttpResponse>)>;

  // An error when the engine's descriptors or curl handle cannot be had.
  static Result<std::unique_ptr<HttpClient>> Create(std::chrono::milliseconds timeout, size_t max_in_flight = 0);
  // Ends the requests still in flight, each with "client closed".
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Starts a POST. `done` runs exactly once, on the engine thread: with the
  // answer, or with the client's error (no answer, time-out, or a stop
  // requested through `stop`, which aborts the request at once).
  void Post(HttpRequest req, std::stop_token stop, Done done);
  // Requests in flight now (for tests and benchmarks).
  size_t InFlight() const;

 private:
  class Engine;
  explicit HttpClient(std::unique_ptr<Engine> engine);
  std::unique_ptr<Engine> engine_;
};

}  // namespace yorv
