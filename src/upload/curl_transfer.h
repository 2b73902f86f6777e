// One request's record on the HTTP engine, and the pool of curl handles
// and header lines the engine reuses between requests. Internal to
// upload/: only the engine includes it. Engine thread only.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "upload/http_client.h"

namespace yorv {

struct Transfer {
  HttpRequest req;
  CancelContext* ctx = nullptr;
  HttpClient::Done done;
  CURL* easy = nullptr;  // borrowed from the pool while running
  uint64_t cancel_id = 0;
  uint64_t seq = 0;  // never reused, unlike the address
  std::string received;
  char errbuf[CURL_ERROR_SIZE] = {};
  // A streamed body (req.file set): where curl reads next, counted over
  // head, file and tail; and why reading stopped, when it had to.
  uint64_t read_at = 0;
  std::string read_error;
  // The request's first header line, in front of the shared ones.
  std::string content_type_line;
  curl_slist content_type_node{};
};

class HandlePool {
 public:
  explicit HandlePool(std::chrono::milliseconds timeout) : timeout_(timeout) {}
  ~HandlePool() { Drop(); }
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  // A handle with the options every request shares, set up for `t`.
  CURL* Take(Transfer& t);
  // Back to the pool once curl has let go of it; the request's own
  // pointers are cleared so nothing refers to the freed transfer.
  void Return(Transfer& t);
  // Frees the idle handles and the key's header lines (wiped first).
  void Drop();

 private:
  CURL* NewHandle();
  curl_slist* HeadersFor(Transfer& t);
  curl_slist* AuthLines(const std::string& apiKey);

  const std::chrono::milliseconds timeout_;
  std::vector<CURL*> idle_;
  std::vector<std::pair<std::string, curl_slist*>> auth_lists_;
};

}  // namespace yorv
