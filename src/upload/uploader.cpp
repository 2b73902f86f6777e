#include "upload/uploader.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <optional>

#include "body/json_body.h"
#include "support/fs.h"
#include "support/logger.h"
#include "support/paths.h"
#include "upload/internal/http_error.h"
#include "upload/internal/road.h"

namespace yorv {

namespace asio = boost::asio;

Error NewHttpError(int status_code, std::string body, uint64_t body_length) {
  auto d = std::make_shared<HttpError>();
  d->status_code = status_code;
  d->body_length = std::max<uint64_t>(body_length, body.size());
  d->text = "HTTP Error: status code " + std::to_string(status_code) + ", body: " + body;
  if (d->body_length > body.size()) d->text += "\u2026 (cut, " + std::to_string(d->body_length) + " bytes)";
  d->body = std::move(body);
  return Error::FromDetail(std::move(d));
}

namespace {

// Opens and reads of watched files: two, so one stalled read leaves the
// other files moving.
constexpr int kFileThreads = 2;

// Shutdown cuts quarantine copies short, though not at once: the copies
// under way or queued when it comes have this long, together, to finish;
// one queued after it (a fifth attempt that failed meanwhile) has as long
// from then. A small file always makes it; a long copy ends, and the
// daemon with it.
constexpr std::chrono::milliseconds kCopyGrace{250};

// Tasks of one kind waiting for their first slot at once; the files
// behind them wait as records. As many as the request slots a burst starts
// with: each slot the limit adds is taken by a waiting task, whose place a
// record takes at once.
constexpr size_t kStartAhead = 64;

size_t KindIndex(FileKind kind) { return kind == FileKind::kPdf ? 1 : 0; }

// Runs `job` on `pool` and completes on the awaiting side's executor,
// with the job's exception if it threw. A plain post, not a coroutine of
// its own: no frame to allocate per file.
template <class Token>
auto AsyncRunOn(GatedPool& pool, std::function<void()> job, Token&& token) {
  return asio::async_initiate<Token, void(std::exception_ptr)>(
      [&pool](auto handler, std::function<void()> job) {
        // The awaiting executor counts the job as outstanding work.
        auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        asio::post(pool, [handler = std::move(handler), ex = std::move(ex), job = std::move(job)]() mutable {
          std::exception_ptr thrown;
          try {
            // Gone before the hop back, with whatever it holds.
            std::exchange(job, {})();
          } catch (...) {
            thrown = std::current_exception();
          }
          asio::dispatch(ex, [handler = std::move(handler), thrown]() mutable { std::move(handler)(thrown); });
        });
      },
      token, std::move(job));
}

// Offload and OffloadCopy: `job` on `pool`, which outlives the wait.
asio::awaitable<void> OffloadTo(GatedPool& pool, std::function<void()> job) {
  return AsyncRunOn(pool, std::move(job), asio::use_awaitable);
}

// The API's addresses beneath its base.
constexpr char kJsonEndpoint[] = "/api/incident/generic";
constexpr char kPdfEndpoint[] = "/api/inicdent/pdf";

}  // namespace

UploadPolicy UploadPolicy::ForApi(const std::string& api_url, std::string api_key, std::string quarantine_dir) {
  UploadPolicy policy;
  policy.json_url = api_url + kJsonEndpoint;
  policy.pdf_url = api_url + kPdfEndpoint;
  policy.api_key = std::move(api_key);
  policy.quarantine_dir = std::move(quarantine_dir);
  return policy;
}

Result<std::unique_ptr<Uploader>> Uploader::Create(UploadPolicy policy, Logger& logger) {
  Result<std::unique_ptr<UploadRoad>> road = UploadRoad::Create(std::move(policy), logger);
  if (!road) return Fail(road.error());
  return std::unique_ptr<Uploader>(new Uploader(std::move(*road)));
}

Uploader::Uploader(std::unique_ptr<UploadRoad> road) : road_(std::move(road)) {}

Uploader::~Uploader() = default;

void Uploader::HoldDir(std::string dir, UniqueFd fd) { road_->HoldDir(std::move(dir), std::move(fd)); }

int Uploader::HeldDir(const std::string& dir) const { return road_->HeldDir(dir); }

// Not a coroutine: the road's task is the one awaited.
asio::awaitable<void> Uploader::Upload(std::stop_token stop, std::string file_path, FileKind kind, FileHooks hooks) {
  return road_->Upload(std::move(stop), std::move(file_path), kind, std::move(hooks));
}

void Uploader::Start(const asio::any_io_executor& ex, std::stop_token stop, std::string file_path, FileKind kind,
                     FileHooks hooks, DoneHook done) {
  road_->Start(ex, std::move(stop), std::move(file_path), kind, std::move(hooks), std::move(done));
}

Result<std::unique_ptr<UploadRoad>> UploadRoad::Create(UploadPolicy policy, Logger& logger, SlotLimits slots) {
  Result<std::unique_ptr<HttpClient>> client = HttpClient::Create(policy.http_timeout);
  if (!client) return Fail(client.error());
  return std::unique_ptr<UploadRoad>(new UploadRoad(std::move(policy), logger, slots, std::move(*client)));
}

UploadRoad::UploadRoad(UploadPolicy policy, Logger& logger, SlotLimits slots, std::unique_ptr<HttpClient> client)
    : policy_(std::move(policy)),
      logger_(logger),
      admission_(slots),
      // A fixed limit: it never grows, and its window only ticks while
      // streams wait.
      streams_(SlotLimits{slots.streams, slots.streams, std::chrono::seconds(1), slots.bytes, slots.streams}),
      client_(std::move(client)),
      files_(kFileThreads, "yorv-file"),
      copies_(1, "yorv-copy") {}

UploadRoad::~UploadRoad() {
  {
    std::lock_guard lock(start_mu_);
    closing_ = true;
    for (StartQueue& q : start_queues_) q.waiting.clear();
  }
  files_.Stop();
  copies_.Stop();
  files_.Join();
  copies_.Join();
}

void UploadRoad::HoldDir(std::string dir, UniqueFd fd) { dirs_.emplace_back(std::move(dir), std::move(fd)); }

int UploadRoad::HeldDir(const std::string& dir) const {
  for (const auto& [held, fd] : dirs_) {
    if (held == dir) return fd.Get();
  }
  return -1;
}

Result<OpenedFile> UploadRoad::OpenFile(const std::string& file_path, FileSeen* seen) const {
  if (seen != nullptr) seen->Opening();
  const int dir_fd = HeldDir(ParentDir(file_path));
  Result<OpenedFile> file =
      dir_fd >= 0 ? OpenFileAt(dir_fd, BaseName(file_path), file_path) : OpenRegularFile(file_path);
  if (file && seen != nullptr) seen->Opened(file->Stamp());
  return file;
}

std::function<Error()> UploadRoad::CopyStop(std::stop_token stop) {
  const auto queued = std::chrono::steady_clock::now();
  return [this, stop = std::move(stop), queued]() -> Error {
    if (!stop.stop_requested()) return {};
    const auto now = std::chrono::steady_clock::now();
    if (!shutdown_seen_) shutdown_seen_ = now;
    if (now - std::max(*shutdown_seen_, queued) < kCopyGrace) return {};
    return Error::New("cut short by shutdown");
  };
}

asio::awaitable<void> UploadRoad::Offload(std::function<void()> job) { return OffloadTo(files_, std::move(job)); }

asio::awaitable<void> UploadRoad::OffloadCopy(std::function<void()> job) { return OffloadTo(copies_, std::move(job)); }

asio::awaitable<void> UploadRoad::SpaceStream(uint64_t bytes) {
  const auto now = StreamSpacing::Clock::now();
  StreamSpacing::Clock::time_point at;
  {
    std::lock_guard lock(spacing_mu_);
    at = spacing_.Start(now, bytes);
  }
  if (at <= now) co_return;
  asio::steady_timer wait(co_await asio::this_coro::executor, at);
  co_await wait.async_wait(asio::use_awaitable);
}

void UploadRoad::StreamEnded() {
  std::lock_guard lock(spacing_mu_);
  spacing_.Ended();
}

void UploadRoad::LogCancelled(const std::string& file_path) {
  logger_.Info("Upload cancelled", {{"file", file_path}, {"reason", kCanceledText}, {"status", "cancelled"}});
}

// Not a coroutine either: UploadWithRetry's task owns all it needs.
asio::awaitable<void> UploadRoad::Upload(std::stop_token stop, std::string file_path, FileKind kind, FileHooks hooks,
                                         StartTicket ticket) {
  const bool pdf = kind == FileKind::kPdf;
  return UploadWithRetry(std::move(stop), std::move(file_path), pdf ? policy_.pdf_url : policy_.json_url,
                         policy_.api_key, pdf ? SendMultipart : SendJsonBody, std::move(hooks), pdf, std::move(ticket));
}

void UploadRoad::Start(const asio::any_io_executor& ex, std::stop_token stop, std::string file_path, FileKind kind,
                       FileHooks hooks, DoneHook done) {
  Pending p{ex, std::move(stop), std::move(file_path), std::move(hooks), std::move(done)};
  {
    std::lock_guard lock(start_mu_);
    StartQueue& q = start_queues_[KindIndex(kind)];
    if (closing_) return;
    if (q.starting >= kStartAhead) {
      q.waiting.push_back(std::move(p));
      return;
    }
    ++q.starting;
  }
  Spawn(kind, std::move(p));
}

void UploadRoad::Spawn(FileKind kind, Pending p) {
  asio::any_io_executor ex = std::move(p.ex);
  asio::co_spawn(ex,
                 Upload(std::move(p.stop), std::move(p.file_path), kind, std::move(p.hooks), StartTicket(this, kind)),
                 [done = std::move(p.done)](const std::exception_ptr& thrown) mutable {
                   if (done) done(thrown);
                 });
}

void UploadRoad::StartNext(FileKind kind) {
  std::optional<Pending> next;
  {
    std::lock_guard lock(start_mu_);
    StartQueue& q = start_queues_[KindIndex(kind)];
    if (closing_ || q.waiting.empty()) {
      --q.starting;
      return;
    }
    next.emplace(std::move(q.waiting.front()));
    q.waiting.pop_front();
  }
  Spawn(kind, std::move(*next));
}

namespace {

void Finish(UploadRoad::FileHooks& hooks, const FileSeen& seen, Uploader::FinishRecord record) {
  if (hooks.on_finish) {
    hooks.on_finish(seen.Last(), std::move(record));
  } else if (record) {
    record();
  }
}

}  // namespace

asio::awaitable<void> UploadRoad::UploadWithRetry(std::stop_token stop, std::string file_path, std::string target_url,
                                                  std::string api_key, Sender send, FileHooks hooks, bool streamed,
                                                  StartTicket ticket) {
  Error last_err;
  FileSeen seen(std::move(hooks.on_open));
  for (int attempt = 0; attempt < policy_.attempts; ++attempt) {
    if (stop.stop_requested()) {
      LogCancelled(file_path);
      co_return;
    }
    // A stream slot first: a stream waiting for one holds no request slot.
    std::optional<SlotGuard> stream;
    if (streamed) {
      if (!co_await streams_.Acquire(stop)) {
        LogCancelled(file_path);
        co_return;
      }
      stream.emplace(streams_);
    }
    // The file is read only once a slot is free.
    if (!co_await admission_.Acquire(stop)) {
      LogCancelled(file_path);
      co_return;
    }
    ticket.Release();  // the next file's turn to wait
    Error err;
    {
      SlotGuard slot(admission_);
      // A fault inside a sender is one failed attempt, not a lost task.
      std::optional<std::string> thrown;
      try {
        err = co_await send(*this, stop, file_path, target_url, api_key, seen);
      } catch (const std::exception& e) {
        thrown = e.what();
      } catch (...) {
        thrown = "unknown";
      }
      if (thrown) {
        err = Error::New("unexpected exception: " + *thrown);
        logger_.Error("Upload attempt ended by an exception",
                      {{"file", file_path}, {"attempt", attempt + 1}, {"error", err.Text()}});
      }
    }
    stream.reset();  // not held through the back-off
    if (!err) {
      Finish(hooks, seen, [&logger = logger_, path = std::move(file_path)] {
        logger.Info("Upload finished", {{"file", path}, {"status", "uploaded"}});
      });
      co_return;
    }
    last_err = err;
    if (err.Is(ErrEmptyFile())) {
      Finish(hooks, seen, [&logger = logger_, path = std::move(file_path)] {
        logger.Debug("Skipping empty file", {{"file", path}});
      });
      co_return;
    }
    logger_.Warn("Upload attempt failed", {{"file", file_path}, {"attempt", attempt + 1}, {"error", err.Text()}});
    // Not cut short by cancellation: the next check sees it.
    asio::steady_timer wait(co_await asio::this_coro::executor, policy_.initial_delay * (1 << attempt));
    co_await wait.async_wait(asio::use_awaitable);
  }
  logger_.Error("Failed to upload file after multiple retries",
                {{"file", file_path}, {"error", last_err.Text()}, {"status", "failed"}});
  // Named, not a temporary in the co_await: g++ 12 destroys such a
  // temporary twice.
  std::function<void()> copy = [this, &file_path, cut = CopyStop(stop)] { CopyToQuarantine(file_path, cut); };
  co_await OffloadCopy(std::move(copy));
  Finish(hooks, seen, {});
}

namespace {

// Posts `req` from the calling thread; `deliver` gets the answer on `ex`,
// not on the engine thread. The answer's time is taken on the engine
// thread, before the hop.
template <class Executor, class Deliver>
void PostFor(HttpClient& client, Admission& admission, HttpRequest req, const std::stop_token& stop, Executor ex,
             Deliver deliver) {
  const auto posted = std::chrono::steady_clock::now();
  client.Post(std::move(req), stop,
              [ex = std::move(ex), &admission, posted, deliver = std::move(deliver)](Result<HttpResponse> result) {
                admission.Answered(std::chrono::steady_clock::now() - posted);
                asio::dispatch(ex, [deliver, result = std::move(result)]() mutable { deliver(std::move(result)); });
              });
}

// Adapts HttpClient::Post to a coroutine.
template <class Token>
auto AsyncPost(HttpClient& client, HttpRequest req, std::stop_token stop, Admission& admission, Token&& token) {
  return asio::async_initiate<Token, void(Result<HttpResponse>)>(
      [&client, stop = std::move(stop), &admission](auto handler, HttpRequest req) {
        // The executor counts the request as outstanding work until it ends.
        auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        PostFor(client, admission, std::move(req), stop, std::move(ex),
                [shared](Result<HttpResponse> result) { (*shared)(std::move(result)); });
      },
      token, std::move(req));
}

// Runs `job` on `pool`; a request it returns is posted from that thread
// and its answer completes the operation, which otherwise completes with
// none, or with the job's exception.
template <class Token>
auto AsyncRunThenPost(GatedPool& pool, HttpClient& client, Admission& admission, std::stop_token stop,
                      std::function<std::optional<HttpRequest>()> job, Token&& token) {
  using Answer = std::optional<Result<HttpResponse>>;
  return asio::async_initiate<Token, void(std::exception_ptr, Answer)>(
      [&pool, &client, &admission, stop = std::move(stop)](auto handler,
                                                           std::function<std::optional<HttpRequest>()> job) {
        auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        asio::post(pool, [&client, &admission, stop, ex = std::move(ex), shared, job = std::move(job)]() mutable {
          std::exception_ptr thrown;
          try {
            std::optional<HttpRequest> req = std::exchange(job, {})();
            if (req) {
              // A throw here (no thread for the engine, say) is the task's
              // failed attempt, as it was on its own thread, not this
              // thread's end; once Post has thrown it calls nothing.
              PostFor(client, admission, std::move(*req), stop, ex,
                      [shared](Result<HttpResponse> result) { (*shared)(nullptr, Answer(std::move(result))); });
              return;
            }
          } catch (...) {
            thrown = std::current_exception();
          }
          asio::dispatch(ex, [shared, thrown] { (*shared)(thrown, Answer()); });
        });
      },
      token, std::move(job));
}

}  // namespace

asio::awaitable<Error> UploadRoad::SendRequest(std::stop_token stop, std::string target_url, std::string body,
                                               std::string content_type, std::string api_key) {
  // A named request, not a temporary in the co_await: g++ 12 destroys such
  // a temporary twice.
  HttpRequest req{std::move(target_url), std::move(body), std::move(content_type), std::move(api_key)};
  co_return co_await SendRequest(stop, std::move(req));
}

asio::awaitable<Error> UploadRoad::SendRequest(std::stop_token stop, HttpRequest req) {
  const std::string target_url = req.url;
  Result<HttpResponse> resp = co_await AsyncPost(*client_, std::move(req), stop, admission_, asio::use_awaitable);
  co_return AnswerError(target_url, std::move(resp));
}

asio::awaitable<std::optional<Result<HttpResponse>>> UploadRoad::OffloadAndPost(
    std::stop_token stop, std::function<std::optional<HttpRequest>()> job) {
  return AsyncRunThenPost(files_, *client_, admission_, std::move(stop), std::move(job), asio::use_awaitable);
}

Error UploadRoad::AnswerError(const std::string& target_url, Result<HttpResponse> resp) {
  if (!resp) return resp.error();
  if (resp->status >= 200 && resp->status <= 299) {
    logger_.Info("File sent successfully",
                 {{"url", target_url}, {"http_status", static_cast<long long>(resp->status)}});
    return {};
  }
  return NewHttpError(static_cast<int>(resp->status), std::move(resp->body), resp->body_length);
}

void UploadRoad::CopyToQuarantine(const std::string& file_path, const std::function<Error()>& stop) {
  if (policy_.quarantine_dir.empty()) {
    logger_.Info("Quarantine disabled, keeping failed file in original directory",
                 {{"file", file_path}, {"status", "failed_not_quarantined"}});
    return;
  }
  // Reached without following a link a user planted, and held: the
  // copy lands in this very directory whatever is renamed meanwhile.
  Result<UniqueFd> dir = OpenDir(policy_.quarantine_dir, true);
  if (!dir) {
    logger_.Error("Failed to create quarantine directory",
                  {{"dir", policy_.quarantine_dir}, {"error", dir.error().Text()}});
    return;
  }
  const std::string name = BaseName(file_path);
  const std::string dest = JoinPath({policy_.quarantine_dir, name});
  Result<OpenedFile> src = OpenFile(file_path);
  Error err = src ? CopyFile(*src, file_path, dir->Get(), name, dest, stop) : src.error();
  if (err) {
    logger_.Error("Failed to copy file to quarantine", {{"file", file_path}, {"dest", dest}, {"error", err.Text()}});
    return;
  }
  logger_.Info("Copied failed file to quarantine",
               {{"file", file_path}, {"dest", dest}, {"status", "failed_quarantined_copy"}});
}

}  // namespace yorv
