#include "upload/internal/curl_transfer.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace yorv {
namespace {

// Answers of the API are short; curl's 16 KB default per transfer would be
// most of a request's memory in a burst of thousands.
constexpr long kReceiveBuffer = 4096;
// Every request's upload buffer but a stream's (over https, curl copies the
// request into it).
constexpr long kRequestBuffer = 64 * 1024;

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  t->body_length += len;
  // A delivered upload's answer is not kept, and not read past a little;
  // an error answer is kept up to a bound whatever its length.
  if (t->delivered) return t->body_length > kDeliveredBodyAllowance ? 0 : len;
  if (t->received.size() < kKeptErrorBody) t->received.append(data, std::min(len, kKeptErrorBody - t->received.size()));
  return len;
}

// Each answer's header block (redirects and final answer alike) starts
// afresh; the blank line that ends a 2xx's block settles the request.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (len >= 5 && memcmp(data, "HTTP/", 5) == 0) {
    t->received.clear();
    t->body_length = 0;
    t->delivered = false;
  } else if ((len == 2 && data[0] == '\r') || (len == 1 && data[0] == '\n')) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 && code <= 299) {
      t->delivered = true;
      t->graces->emplace_back(std::chrono::steady_clock::now(), t->seq);
    }
  }
  return len;
}

// Copies from `part` (which starts at `start` in the whole body) what lies
// at t.read_at; returns the bytes copied.
size_t FromPart(Transfer& t, const std::string& part, uint64_t start, char* out, size_t room) {
  const uint64_t at = t.read_at - start;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(room, part.size() - at));
  memcpy(out, part.data() + at, n);
  return n;
}

// The streamed body: the head, then the file read from its start while it
// is sent, then the tail. Called again from the start when curl rewinds.
size_t OnRead(char* out, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const HttpRequest& r = t->req;
  const size_t room = size * n;
  const uint64_t head = r.body.size();
  const uint64_t file_end = head + r.file_size;
  size_t got;
  if (t->read_at < head) {
    got = FromPart(*t, r.body, 0, out, room);
  } else if (t->read_at < file_end) {
    const uint64_t off = t->read_at - head;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(room, r.file_size - off));
    ssize_t rd;
    do {
      rd = pread(r.file.Get(), out, want, static_cast<off_t>(off));
    } while (rd < 0 && errno == EINTR);
    if (rd < 0) {
      t->read_error = "reading the file: " + std::generic_category().message(errno);
      return CURL_READFUNC_ABORT;
    }
    if (rd == 0) {
      t->read_error = "the file changed while it was sent: it ended after " + std::to_string(off) + " of " +
                      std::to_string(r.file_size) + " bytes";
      return CURL_READFUNC_ABORT;
    }
    got = static_cast<size_t>(rd);
  } else {
    if (t->read_at == file_end) {
      // The file's end must be where it was at open.
      char probe;
      ssize_t rd;
      do {
        rd = pread(r.file.Get(), &probe, 1, static_cast<off_t>(r.file_size));
      } while (rd < 0 && errno == EINTR);
      if (rd != 0) {
        t->read_error = rd > 0 ? "the file changed while it was sent: it is longer than its " +
                                     std::to_string(r.file_size) + " bytes at open"
                               : "reading the file: " + std::generic_category().message(errno);
        return CURL_READFUNC_ABORT;
      }
    }
    if (t->read_at - file_end >= r.tail.size()) return 0;
    got = FromPart(*t, r.tail, file_end, out, room);
  }
  t->read_at += got;
  return got;
}

int OnSeek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  const uint64_t total = t->req.body.size() + t->req.file_size + t->req.tail.size();
  if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > total) return CURL_SEEKFUNC_FAIL;
  t->read_at = static_cast<uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

}  // namespace

// An option and its name, for CurlOptions::Set.
#define YORV_OPTION(option) option, #option

CURL* HandlePool::Take(Transfer& t, std::string& why) {
  CURL* e;
  if (idle_.empty()) {
    e = NewHandle(why);
    if (e == nullptr) return nullptr;
  } else {
    e = idle_.back();
    idle_.pop_back();
  }
  CurlOptions o(e);
  o.Set(YORV_OPTION(CURLOPT_URL), t.req.url.c_str());
  if (t.req.file) {
    // No POSTFIELDS: curl asks the read callback, sending exactly this many.
    const uint64_t total = t.req.body.size() + t.req.file_size + t.req.tail.size();
    o.Set(YORV_OPTION(CURLOPT_POSTFIELDSIZE_LARGE), static_cast<curl_off_t>(total));
    o.Set(YORV_OPTION(CURLOPT_READFUNCTION), OnRead);
    o.Set(YORV_OPTION(CURLOPT_READDATA), &t);
    o.Set(YORV_OPTION(CURLOPT_SEEKFUNCTION), OnSeek);
    o.Set(YORV_OPTION(CURLOPT_SEEKDATA), &t);
    o.Set(YORV_OPTION(CURLOPT_UPLOAD_BUFFERSIZE), static_cast<long>(kStreamBufferBytes));
  } else {
    o.Set(YORV_OPTION(CURLOPT_POSTFIELDS), t.req.body.data());
    o.Set(YORV_OPTION(CURLOPT_POSTFIELDSIZE_LARGE), static_cast<curl_off_t>(t.req.body.size()));
  }
  o.Set(YORV_OPTION(CURLOPT_HTTPHEADER), HeadersFor(t));
  o.Set(YORV_OPTION(CURLOPT_WRITEDATA), &t);
  o.Set(YORV_OPTION(CURLOPT_HEADERDATA), &t);
  // A POST to an https address is never carried on over plain http.
  const bool tls = strncasecmp(t.req.url.c_str(), "https:", 6) == 0;
  o.Set(YORV_OPTION(CURLOPT_REDIR_PROTOCOLS_STR), tls ? "https" : "http,https");
  o.Set(YORV_OPTION(CURLOPT_ERRORBUFFER), t.errbuf);
  o.Set(YORV_OPTION(CURLOPT_PRIVATE), &t);
  if (!o.Refused().empty()) {
    // Half set up, perhaps still with the last request's address: dropped.
    why = o.Refused();
    curl_easy_cleanup(e);
    return nullptr;
  }
  t.easy = e;
  return e;
}

// Clearing an option (to null or zero) cannot be refused.
void HandlePool::Return(Transfer& t) {
  CURL* e = t.easy;
  t.easy = nullptr;
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  if (t.req.file) {
    curl_easy_setopt(e, CURLOPT_READFUNCTION, nullptr);
    curl_easy_setopt(e, CURLOPT_READDATA, nullptr);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, nullptr);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, nullptr);
    // Setting the size frees the stream's buffer; curl clamps, never refuses.
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kRequestBuffer);
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(e, CURLOPT_PRIVATE, nullptr);
  idle_.push_back(e);
}

// Handles keep their buffers between requests; the key's header lines are
// the same for every request.
void HandlePool::Drop() {
  for (CURL* e : idle_) curl_easy_cleanup(e);
  idle_.clear();
  idle_.shrink_to_fit();
  for (auto& [key, list] : auth_lists_) {
    std::fill(key.begin(), key.end(), '\0');
    for (curl_slist* l = list; l; l = l->next) std::fill(l->data, l->data + strlen(l->data), '\0');
    curl_slist_free_all(list);
  }
  auth_lists_.clear();
}

CURL* HandlePool::NewHandle(std::string& why) {
  CURL* e = curl_easy_init();
  if (e == nullptr) {
    why = "libcurl could not make a handle";
    return nullptr;
  }
  CurlOptions o(e);
  o.Set(YORV_OPTION(CURLOPT_POST), 1L);
  o.Set(YORV_OPTION(CURLOPT_TIMEOUT_MS), static_cast<long>(timeout_.count()));
  o.Set(YORV_OPTION(CURLOPT_NOSIGNAL), 1L);
  o.Set(YORV_OPTION(CURLOPT_FOLLOWLOCATION), 1L);
  o.Set(YORV_OPTION(CURLOPT_MAXREDIRS), 10L);
  o.Set(YORV_OPTION(CURLOPT_PROTOCOLS_STR), "http,https");
  o.Set(YORV_OPTION(CURLOPT_BUFFERSIZE), kReceiveBuffer);
  o.Set(YORV_OPTION(CURLOPT_UPLOAD_BUFFERSIZE), kRequestBuffer);
  o.Set(YORV_OPTION(CURLOPT_WRITEFUNCTION), OnBody);
  o.Set(YORV_OPTION(CURLOPT_HEADERFUNCTION), OnHeader);
  if (hooks_.data != nullptr) {
    // A connection takes these from the handle that opens it.
    o.Set(YORV_OPTION(CURLOPT_SOCKOPTFUNCTION), hooks_.opened);
    o.Set(YORV_OPTION(CURLOPT_SOCKOPTDATA), hooks_.data);
    o.Set(YORV_OPTION(CURLOPT_CLOSESOCKETFUNCTION), hooks_.closing);
    o.Set(YORV_OPTION(CURLOPT_CLOSESOCKETDATA), hooks_.data);
  }
  if (!o.Refused().empty()) {
    why = o.Refused();
    curl_easy_cleanup(e);
    return nullptr;
  }
  return e;
}

#undef YORV_OPTION

// "Content-Type: ..." (its own per request: a form's boundary differs every
// time) followed by the key's shared lines.
curl_slist* HandlePool::HeadersFor(Transfer& t) {
  t.content_type_line = "Content-Type: " + t.req.content_type;
  t.content_type_node.data = t.content_type_line.data();
  t.content_type_node.next = AuthLines(t.req.api_key);
  return &t.content_type_node;
}

curl_slist* HandlePool::AuthLines(const std::string& api_key) {
  for (auto& [key, list] : auth_lists_) {
    if (key == api_key) return list;
  }
  std::string auth = "Authorization: Bearer " + api_key;
  curl_slist* list = curl_slist_append(nullptr, auth.c_str());
  // No "Expect: 100-continue" round trip before large bodies.
  list = curl_slist_append(list, "Expect:");
  std::fill(auth.begin(), auth.end(), '\0');
  auth_lists_.emplace_back(api_key, list);
  return list;
}

}  // namespace yorv
