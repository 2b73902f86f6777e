// One request's record on the HTTP engine, and the pool of curl handles
// and header lines the engine reuses between requests. Internal to
// upload/: only the engine includes it. Engine thread only.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "upload/internal/http_client.h"

namespace yorv {

// An error answer's body is kept up to this many bytes; the rest is counted.
constexpr size_t kKeptErrorBody = 64 * 1024;
// A 2xx answer's body is read (and dropped) up to this many bytes, so a
// short one ends normally and its connection is reused; beyond it the
// transfer ends at once, delivered.
constexpr uint64_t kDeliveredBodyAllowance = 64 * 1024;

// 2xx answers whose body may still be arriving, in the order their headers
// ended: when that was, and the transfer's seq.
using Graces = std::deque<std::pair<std::chrono::steady_clock::time_point, uint64_t>>;

struct Transfer {
  HttpRequest req;
  std::stop_token stop;
  std::unique_ptr<OnStop> on_stop;  // aborts the request; dropped as it ends
  HttpClient::Done done;
  CURL* easy = nullptr;      // borrowed from the pool while running
  uint64_t seq = 0;          // never reused, unlike the address
  std::string received;      // an error answer's body, at most kKeptErrorBody
  uint64_t body_length = 0;  // the answer body's length so far
  // The headers of a 2xx answer have arrived: the request is delivered,
  // whatever becomes of its body.
  bool delivered = false;
  Graces* graces = nullptr;  // the engine's, told when `delivered` is set
  char errbuf[CURL_ERROR_SIZE] = {};
  // A streamed body (req.file set): where curl reads next, counted over
  // head, file and tail; and why reading stopped, when it had to.
  uint64_t read_at = 0;
  std::string read_error;
  // The request's first header line, in front of the shared ones.
  std::string content_type_line;
  curl_slist content_type_node{};
};

// Sets options of one handle and keeps the first refusal: a handle that
// refused any option is never used, so no request goes without a rule
// meant for it (an older libcurl refuses the https-only rules it does not
// know).
class CurlOptions {
 public:
  explicit CurlOptions(CURL* e) : e_(e) {}
  // After a refusal, nothing more is set.
  template <class T>
  CurlOptions& Set(CURLoption option, const char* name, T value) {
    if (refused_.empty()) {
      const CURLcode rc = curl_easy_setopt(e_, option, value);
      if (rc != CURLE_OK) refused_ = std::string("libcurl refused ") + name + ": " + curl_easy_strerror(rc);
    }
    return *this;
  }
  // Empty when every option was taken; else which one was refused and why.
  const std::string& Refused() const { return refused_; }

 private:
  CURL* e_;
  std::string refused_;
};

// Told of each connection socket curl opens and of its close, which the
// hook makes itself; none when `data` is null.
struct SocketHooks {
  curl_sockopt_callback opened = nullptr;
  curl_closesocket_callback closing = nullptr;
  void* data = nullptr;
};

class HandlePool {
 public:
  explicit HandlePool(std::chrono::milliseconds timeout, SocketHooks hooks = {}) : timeout_(timeout), hooks_(hooks) {}
  ~HandlePool() { Drop(); }
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  // A handle with the options every request shares, set up for `t`; or
  // why there is none (the handle is then dropped, never sent with).
  CURL* Take(Transfer& t, std::string& why);
  // Back to the pool once curl has let go of it; the request's own
  // pointers are cleared so nothing refers to the freed transfer.
  void Return(Transfer& t);
  // Frees the idle handles and the key's header lines (wiped first).
  void Drop();

 private:
  CURL* NewHandle(std::string& why);
  curl_slist* HeadersFor(Transfer& t);
  curl_slist* AuthLines(const std::string& api_key);

  const std::chrono::milliseconds timeout_;
  const SocketHooks hooks_;
  std::vector<CURL*> idle_;
  std::vector<std::pair<std::string, curl_slist*>> auth_lists_;
};

}  // namespace yorv
