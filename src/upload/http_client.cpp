#include "upload/internal/http_client.h"

#include <curl/curl.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "support/fs.h"
#include "support/text.h"
#include "support/thread_gate.h"
#include "upload/internal/curl_transfer.h"

namespace yorv {
namespace {

// Requests running at once. A burst beyond it waits for a free slot instead
// of opening thousands of connections at once (a connect storm overflows the
// server's accept queue and costs far more than reuse); well above what a
// small device is asked to keep in flight.
constexpr size_t kDefaultMaxInFlight = 1024;
constexpr size_t kKeepAfterBurst = 64;
// Idle time that ends a burst: its connections and handles are dropped and
// the heap is handed back, what the upload tasks freed included.
constexpr std::chrono::seconds kAfterBurstDelay{1};
// Once a 2xx answer's headers are in, its body gets this long to end before
// the request is settled as delivered without it.
constexpr std::chrono::seconds kDeliveredBodyGrace{2};

// "POST <url>: <why>", with no password from the address.
std::unexpected<Error> PostError(const Transfer& t, std::string_view why) {
  return Fail(Error::New("POST " + RedactedUrl(t.req.url) + ": " + std::string(why)));
}

}  // namespace

class HttpClient::Engine {
 public:
  Engine(std::chrono::milliseconds timeout, size_t max_in_flight)
      : max_in_flight_(max_in_flight), pool_(timeout, SocketHooks{OnOpened, OnClosing, this}) {}

  // The epoll set, its wake-up eventfd and the curl multi handle; an error
  // when the system refuses one (out of descriptors or memory).
  Error Open() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) return Error::New("epoll_create1: " + ErrnoText(errno));
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) return Error::New("eventfd: " + ErrnoText(errno));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) return Error::New("epoll_ctl: " + ErrnoText(errno));
    if (const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      return Error::New(std::string("curl_global_init: ") + curl_easy_strerror(rc));
    }
    if (!NewMulti()) return Error::New("curl_multi_init failed");
    return {};
  }

  ~Engine() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    Wake();
    if (thread_.joinable()) thread_.join();
    curl_multi_cleanup(multi_);
    pool_.Drop();
    if (wake_ >= 0) close(wake_);
    if (epoll_ >= 0) close(epoll_);
  }

  void Post(HttpRequest req, std::stop_token stop, Done done) {
    // The engine starts with the first request: the daemon confines itself
    // before any upload, and a thread started earlier would escape that.
    std::call_once(started_, [this] {
      thread_ = std::thread([this] {
        NameThisThread("yorv-http");
        Loop();
      });
    });
    auto t = std::make_unique<Transfer>();
    t->req = std::move(req);
    t->stop = stop;
    t->done = std::move(done);
    const uint64_t seq = next_seq_.fetch_add(1, std::memory_order_relaxed);
    t->seq = seq;
    // Registered before queueing: once queued, the engine may finish and free
    // the transfer at any moment.
    t->on_stop = std::make_unique<OnStop>(std::move(stop), [this, seq] {
      {
        std::lock_guard<std::mutex> lock(mu_);
        cancelled_.push_back(seq);
      }
      Wake();
    });
    in_flight_.fetch_add(1, std::memory_order_relaxed);
    bool was_empty;
    {
      std::lock_guard<std::mutex> lock(mu_);
      was_empty = incoming_.empty();
      incoming_.push_back(std::move(t));
    }
    // A non-empty queue already has a wake-up on its way.
    if (was_empty) Wake();
  }

  size_t InFlight() const { return in_flight_.load(std::memory_order_relaxed); }

 private:
  void Wake() {
    uint64_t one = 1;
    ssize_t n = write(wake_, &one, sizeof one);
    (void)n;  // a full counter already means "wake up"
  }

  bool NewMulti() {
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return false;
    // Socket callbacks: curl tells which sockets to watch and when it needs
    // a timeout, so each wake-up touches only the transfers that are ready
    // (a plain perform loop walks every transfer, thousands in a burst).
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, OnSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, OnTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // One connection per request in flight at most, all kept for reuse
    // while a burst lasts.
    curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(max_in_flight_));
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(max_in_flight_));
    return true;
  }

  // After a large burst, drop its idle connections and their buffers; a
  // small one keeps its connections for the next uploads.
  void AfterBurst() {
    if (peak_active_ > kKeepAfterBurst) {
      curl_multi_cleanup(multi_);
      deadline_.reset();
      NewMulti();
    }
    peak_active_ = 0;
    pool_.Drop();
    // Hand the burst's freed heap back (the upload tasks' too, done by now):
    // a small device should not keep its peak for good.
    malloc_trim(0);
  }

  // What the epoll set watches for a socket, and whether curl asks for it.
  // curl lets go of a connection's socket as each transfer on it ends and
  // asks for it again for the next: a connection's socket stays in the set
  // meanwhile (two epoll_ctl calls a request fewer), and leaves it when it
  // stirs unasked or closes. Any other socket (a resolver's) leaves at once:
  // its close is not seen, and its number may come back for another.
  struct Watch {
    bool in_set = false;
    uint32_t events = 0;  // what the set watches for, while in it
    bool asked = false;
    bool connection = false;  // opened for a connection: its close is seen
  };

  Watch& WatchOf(curl_socket_t s) {
    const auto i = static_cast<size_t>(s);
    if (i >= watches_.size()) watches_.resize(i + 1);
    return watches_[i];
  }

  void Unwatch(curl_socket_t s, Watch& w) {
    if (w.in_set) epoll_ctl(epoll_, EPOLL_CTL_DEL, s, nullptr);
    w.in_set = false;
  }

  static int OnSocket(CURL*, curl_socket_t s, int what, void* userp, void* socketp) {
    auto* self = static_cast<Engine*>(userp);
    Watch& w = self->WatchOf(s);
    if (what == CURL_POLL_REMOVE) {
      w.asked = false;
      if (!w.connection) self->Unwatch(s, w);
      return 0;
    }
    w.asked = true;
    const uint32_t events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    if (!w.in_set || w.events != events) {
      epoll_event ev{};
      ev.events = events;
      ev.data.fd = s;
      // A socket closed unseen leaves the set by itself; its number may
      // be back: whichever the set says, the other is tried.
      int rc = epoll_ctl(self->epoll_, w.in_set ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, s, &ev);
      if (rc != 0 && (errno == ENOENT || errno == EEXIST)) {
        rc = epoll_ctl(self->epoll_, errno == ENOENT ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, s, &ev);
      }
      w.in_set = rc == 0;
      w.events = events;
    }
    if (socketp == nullptr) curl_multi_assign(self->multi_, s, self);  // marks the socket as known
    return 0;
  }

  static int OnOpened(void* userp, curl_socket_t s, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) static_cast<Engine*>(userp)->WatchOf(s) = Watch{.connection = true};
    return CURL_SOCKOPT_OK;
  }

  static int OnClosing(void* userp, curl_socket_t s) {
    auto* self = static_cast<Engine*>(userp);
    Watch& w = self->WatchOf(s);
    self->Unwatch(s, w);
    w = Watch{};
    return close(s);
  }

  static int OnTimer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Engine*>(userp);
    if (timeout_ms < 0) {
      self->deadline_.reset();
    } else {
      self->deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
  }

  void DrainDone() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE) Complete(msg->easy_handle, msg->data.result);
    }
  }

  void RunTimeoutIfDue() {
    if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
      deadline_.reset();
      int running = 0;
      curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    }
  }

  void Start(std::unique_ptr<Transfer> t) {
    Transfer* raw = t.get();
    raw->graces = &graces_;
    std::string why;
    CURL* e = pool_.Take(*raw, why);
    if (e == nullptr) {
      Finish(std::move(t), PostError(*raw, why));
      return;
    }
    CURLMcode mc = curl_multi_add_handle(multi_, e);
    if (mc != CURLM_OK) {
      pool_.Return(*raw);
      Finish(std::move(t), PostError(*raw, curl_multi_strerror(mc)));
      return;
    }
    active_.emplace(raw->seq, std::move(t));
    peak_active_ = std::max(peak_active_, active_.size());
  }

  void Finish(std::unique_ptr<Transfer> t, Result<HttpResponse> result) {
    t->on_stop.reset();
    Done done = std::move(t->done);
    t.reset();  // free the body and the handle before the caller goes on
    in_flight_.fetch_sub(1, std::memory_order_relaxed);
    done(std::move(result));
  }

  void FinishCancelled(std::unique_ptr<Transfer> t) {
    Transfer* raw = t.get();
    Finish(std::move(t), PostError(*raw, kCanceledText));
  }

  // Requests beyond max_in_flight_ wait here as plain records (body and
  // headers only); a curl handle is made when one starts.
  void StartWaiting() {
    while (!waiting_.empty() && active_.size() < max_in_flight_) {
      std::unique_ptr<Transfer> t = std::move(waiting_.front());
      waiting_.pop_front();
      if (t->stop.stop_requested()) {
        FinishCancelled(std::move(t));
      } else {
        Start(std::move(t));
      }
    }
  }

  void FinishCancelledWaiting() {
    std::deque<std::unique_ptr<Transfer>> keep;
    for (auto& t : waiting_) {
      if (t->stop.stop_requested()) {
        FinishCancelled(std::move(t));
      } else {
        keep.push_back(std::move(t));
      }
    }
    waiting_.swap(keep);
  }

  void Complete(CURL* e, CURLcode code) {
    Transfer* raw = nullptr;
    curl_easy_getinfo(e, CURLINFO_PRIVATE, &raw);
    curl_multi_remove_handle(multi_, e);
    auto it = active_.find(raw->seq);
    if (it == active_.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    active_.erase(it);
    // After a 2xx's headers, nothing that befalls its body undoes delivery.
    if (code != CURLE_OK && !raw->delivered) {
      std::string why = !raw->read_error.empty() ? raw->read_error
                        : raw->errbuf[0]         ? raw->errbuf
                                                 : curl_easy_strerror(code);
      pool_.Return(*raw);
      Finish(std::move(t), PostError(*raw, why));
      return;
    }
    Settle(std::move(t));
  }

  // The answer of a transfer curl has let go of.
  void Settle(std::unique_ptr<Transfer> t) {
    HttpResponse resp;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &resp.status);
    resp.body = std::move(t->received);
    resp.body_length = t->body_length;
    pool_.Return(*t);
    Finish(std::move(t), std::move(resp));
  }

  // Delivered requests whose body has not ended within the grace are
  // settled without it (their connection is closed). Finished ones are
  // dropped from the front as they come.
  void SettleSlowBodies() {
    if (graces_.empty()) return;
    const auto due = std::chrono::steady_clock::now() - kDeliveredBodyGrace;
    while (!graces_.empty()) {
      auto [at, seq] = graces_.front();
      auto it = active_.find(seq);
      if (it != active_.end() && at > due) break;
      graces_.pop_front();
      if (it == active_.end()) continue;
      std::unique_ptr<Transfer> t = std::move(it->second);
      active_.erase(it);
      curl_multi_remove_handle(multi_, t->easy);
      Settle(std::move(t));
    }
  }

  void Abort(uint64_t seq) {
    auto it = active_.find(seq);
    if (it == active_.end()) return;  // not started yet, or finished meanwhile
    Transfer* raw = it->second.get();
    curl_multi_remove_handle(multi_, raw->easy);
    pool_.Return(*raw);
    std::unique_ptr<Transfer> t = std::move(it->second);
    active_.erase(it);
    FinishCancelled(std::move(t));
  }

  void Loop() {
    bool had_active = false;
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> incoming;
      std::vector<uint64_t> cancelled;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) break;
        incoming.swap(incoming_);
        cancelled.swap(cancelled_);
      }
      for (auto& t : incoming) waiting_.push_back(std::move(t));
      for (uint64_t seq : cancelled) Abort(seq);
      if (!cancelled.empty()) FinishCancelledWaiting();
      StartWaiting();
      RunTimeoutIfDue();
      DrainDone();
      SettleSlowBodies();
      StartWaiting();
      const bool idle = active_.empty() && waiting_.empty();
      // A burst is over once the engine stays idle for a moment: between
      // two requests of the same burst it can be idle for an instant.
      if (idle && had_active) after_burst_at_ = std::chrono::steady_clock::now() + kAfterBurstDelay;
      if (!idle) after_burst_at_.reset();
      had_active = !idle;
      // Sleep until a socket is ready, curl's timeout is due, a request
      // arrives or the heap is to be trimmed; idle, there is no timeout.
      int wait_ms = -1;
      std::optional<std::chrono::steady_clock::time_point> grace_end;
      if (!graces_.empty()) grace_end = graces_.front().first + kDeliveredBodyGrace;
      for (const auto& at : {deadline_, after_burst_at_, grace_end}) {
        if (!at) continue;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*at - std::chrono::steady_clock::now());
        int ms = static_cast<int>(std::max<long long>(0, std::min<long long>(left.count(), 3600 * 1000LL)));
        wait_ms = wait_ms < 0 ? ms : std::min(wait_ms, ms);
      }
      epoll_event events[256];
      int n = epoll_wait(epoll_, events, 256, wait_ms);
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == wake_) {
          uint64_t count;
          ssize_t r = read(wake_, &count, sizeof count);
          (void)r;
          continue;
        }
        // An idle connection that stirs (closed by the server): curl finds
        // it dead when it next looks at it.
        if (Watch& w = WatchOf(fd); !w.asked) {
          Unwatch(fd, w);
          continue;
        }
        int flags = 0;
        if (events[i].events & EPOLLIN) flags |= CURL_CSELECT_IN;
        if (events[i].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
        if (events[i].events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
        int running = 0;
        curl_multi_socket_action(multi_, fd, flags, &running);
      }
      RunTimeoutIfDue();
      DrainDone();
      if (after_burst_at_ && std::chrono::steady_clock::now() >= *after_burst_at_) {
        after_burst_at_.reset();
        AfterBurst();
      }
    }
    // Shutting down: end what is left with an error.
    std::vector<std::unique_ptr<Transfer>> rest;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& t : incoming_) rest.push_back(std::move(t));
      incoming_.clear();
    }
    for (auto& t : waiting_) rest.push_back(std::move(t));
    waiting_.clear();
    for (auto& [seq, t] : active_) {
      curl_multi_remove_handle(multi_, t->easy);
      pool_.Return(*t);
      rest.push_back(std::move(t));
    }
    active_.clear();
    for (auto& t : rest) {
      Transfer* raw = t.get();
      Finish(std::move(t), PostError(*raw, "client closed"));
    }
  }

  const size_t max_in_flight_;
  CURLM* multi_ = nullptr;
  int epoll_ = -1;
  int wake_ = -1;                                                  // eventfd: a request or a cancellation is waiting
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // curl's timeout
  size_t peak_active_ = 0;
  std::once_flag started_;
  std::thread thread_;
  std::mutex mu_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Transfer>> incoming_;
  std::vector<uint64_t> cancelled_;
  std::unordered_map<uint64_t, std::unique_ptr<Transfer>> active_;       // engine thread only
  std::deque<std::unique_ptr<Transfer>> waiting_;                        // engine thread only
  HandlePool pool_;                                                      // engine thread only
  std::vector<Watch> watches_;                                           // by socket; engine thread only
  Graces graces_;                                                        // engine thread only
  std::optional<std::chrono::steady_clock::time_point> after_burst_at_;  // engine thread only
  std::atomic<uint64_t> next_seq_{1};
  std::atomic<size_t> in_flight_{0};
};

Result<std::unique_ptr<HttpClient>> HttpClient::Create(std::chrono::milliseconds timeout, size_t max_in_flight) {
  auto engine = std::make_unique<Engine>(timeout, max_in_flight == 0 ? kDefaultMaxInFlight : max_in_flight);
  if (Error err = engine->Open()) return Fail(Error::Wrap("HTTP client", err));
  return std::unique_ptr<HttpClient>(new HttpClient(std::move(engine)));
}

HttpClient::HttpClient(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}

HttpClient::~HttpClient() = default;

void HttpClient::Post(HttpRequest req, std::stop_token stop, Done done) {
  engine_->Post(std::move(req), std::move(stop), std::move(done));
}

size_t HttpClient::InFlight() const { return engine_->InFlight(); }

}  // namespace yorv
