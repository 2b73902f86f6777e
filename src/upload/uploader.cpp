#include "upload/uploader.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <optional>

#include "support/fixed.h"
#include "support/fs.h"
#include "support/logger.h"
#include "support/paths.h"
#include "upload/http_error.h"

namespace yorv {

namespace asio = boost::asio;

Error NewHTTPError(int statusCode, std::string body, uint64_t bodyLength) {
  auto d = std::make_shared<HTTPError>();
  d->StatusCode = statusCode;
  d->BodyLength = std::max<uint64_t>(bodyLength, body.size());
  d->text = "HTTP Error: status code " + std::to_string(statusCode) + ", body: " + body;
  if (d->BodyLength > body.size()) d->text += "\u2026 (cut, " + std::to_string(d->BodyLength) + " bytes)";
  d->Body = std::move(body);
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

// Runs `job` on `pool` and resumes on the awaiting coroutine's executor.
asio::awaitable<void> runOn(GatedPool& pool, std::function<void()>& job) {
  std::exception_ptr thrown;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&pool, &job, &thrown](auto handler) {
        auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        asio::post(pool, [handler = std::move(handler), ex, &job, &thrown]() mutable {
          try {
            job();
          } catch (...) {
            thrown = std::current_exception();
          }
          asio::dispatch(ex, std::move(handler));
        });
      },
      asio::use_awaitable);
  if (thrown) std::rethrow_exception(thrown);
}

void logCancelled(const std::string& filePath) {
  logger().Info("Upload cancelled",
                {{"file", filePath}, {"reason", CancelContext::kCanceledText}, {"status", "cancelled"}});
}

}  // namespace

Uploader::Uploader(std::string quarantineDir, std::unique_ptr<HttpClient> client,
                   std::chrono::milliseconds initialDelay, SlotLimits slots)
    : quarantineDir_(std::move(quarantineDir)),
      initialDelay_(initialDelay),
      admission_(slots),
      // A fixed limit: it never grows, and its window only ticks while
      // streams wait.
      streams_(SlotLimits{slots.streams, slots.streams, std::chrono::seconds(1), slots.bytes, slots.streams}),
      client_(std::move(client)),
      files_(kFileThreads),
      copies_(1) {}

Uploader::~Uploader() {
  files_.Stop();
  copies_.Stop();
  files_.Join();
  copies_.Join();
}

void Uploader::HoldDir(std::string dir, UniqueFd fd) { dirs_.emplace_back(std::move(dir), std::move(fd)); }

int Uploader::HeldDir(const std::string& dir) const {
  for (const auto& [held, fd] : dirs_) {
    if (held == dir) return fd.get();
  }
  return -1;
}

Result<OpenedFile> Uploader::openFile(const std::string& filePath) const {
  const std::string dir = ParentDir(filePath);
  for (const auto& [held, fd] : dirs_) {
    if (held == dir) return OpenFileAt(fd.get(), BaseName(filePath), filePath);
  }
  return OpenRegularFile(filePath);
}

std::function<Error()> Uploader::copyStop(const CancelContext& ctx) {
  const auto queued = std::chrono::steady_clock::now();
  return [this, &ctx, queued]() -> Error {
    if (!ctx.Cancelled()) return {};
    const auto now = std::chrono::steady_clock::now();
    if (!shutdownSeen_) shutdownSeen_ = now;
    if (now - std::max(*shutdownSeen_, queued) < kCopyGrace) return {};
    return Error::New("cut short by shutdown");
  };
}

asio::awaitable<void> Uploader::offload(std::function<void()> job) { co_await runOn(files_, job); }

asio::awaitable<void> Uploader::offloadCopy(std::function<void()> job) { co_await runOn(copies_, job); }

std::unique_ptr<Uploader> NewUploader(const std::string& quarantineDir) {
  return std::make_unique<Uploader>(quarantineDir, NewHttpClient(kHttpTimeout), kUploadInitialDelay);
}

asio::awaitable<void> Uploader::UploadJSON(CancelContext& ctx, std::string filePath, std::string targetUrl,
                                           std::string apiKey, FinishHook onFinish) {
  co_await uploadWithRetry(ctx, std::move(filePath), std::move(targetUrl), std::move(apiKey), sendJSONBody,
                           std::move(onFinish));
}

asio::awaitable<void> Uploader::UploadPDF(CancelContext& ctx, std::string filePath, std::string targetUrl,
                                          std::string apiKey, FinishHook onFinish) {
  co_await uploadWithRetry(ctx, std::move(filePath), std::move(targetUrl), std::move(apiKey), sendMultipart,
                           std::move(onFinish), true);
}

asio::awaitable<void> Uploader::uploadWithRetry(CancelContext& ctx, std::string filePath, std::string targetUrl,
                                                std::string apiKey, Sender send, FinishHook onFinish, bool streamed) {
  Error lastErr;
  for (int attempt = 0; attempt < kMaxUploadRetries; ++attempt) {
    if (ctx.Cancelled()) {
      logCancelled(filePath);
      co_return;
    }
    // A stream slot first: a stream waiting for one holds no request slot.
    std::optional<SlotGuard> stream;
    if (streamed) {
      if (!co_await streams_.Acquire(ctx)) {
        logCancelled(filePath);
        co_return;
      }
      stream.emplace(streams_);
    }
    // The file is read only once a slot is free.
    if (!co_await admission_.Acquire(ctx)) {
      logCancelled(filePath);
      co_return;
    }
    Error err;
    {
      SlotGuard slot(admission_);
      // A fault inside a sender is one failed attempt, not a lost task.
      std::optional<std::string> thrown;
      try {
        err = co_await send(*this, ctx, filePath, targetUrl, apiKey);
      } catch (const std::exception& e) {
        thrown = e.what();
      } catch (...) {
        thrown = "unknown";
      }
      if (thrown) {
        err = Error::New("unexpected exception: " + *thrown);
        logger().Error("Upload attempt ended by an exception",
                       {{"file", filePath}, {"attempt", attempt + 1}, {"error", err.Text()}});
      }
    }
    stream.reset();  // not held through the back-off
    if (!err) {
      if (onFinish) co_await onFinish();
      logger().Info("Upload finished", {{"file", filePath}, {"status", "uploaded"}});
      co_return;
    }
    lastErr = err;
    if (err.Is(ErrEmptyFile())) {
      if (onFinish) co_await onFinish();
      logger().Debug("Skipping empty file", {{"file", filePath}});
      co_return;
    }
    logger().Warn("Upload attempt failed", {{"file", filePath}, {"attempt", attempt + 1}, {"error", err.Text()}});
    // Not cut short by cancellation: the next check sees it.
    asio::steady_timer wait(co_await asio::this_coro::executor, initialDelay_ * (1 << attempt));
    co_await wait.async_wait(asio::use_awaitable);
  }
  logger().Error("Failed to upload file after multiple retries",
                 {{"file", filePath}, {"error", lastErr.Text()}, {"status", "failed"}});
  // Named, not a temporary in the co_await: g++ 12 destroys such a
  // temporary twice.
  std::function<void()> copy = [this, &filePath, stop = copyStop(ctx)] { copyToQuarantine(filePath, stop); };
  co_await offloadCopy(std::move(copy));
  if (onFinish) co_await onFinish();
}

namespace {

// Adapts HttpClient::Post to a coroutine: the completion runs on the
// awaiting coroutine's executor, not on the engine thread.
// The answer's time is taken on the engine thread, before the hop back.
template <class Token>
auto AsyncPost(HttpClient& client, HttpRequest req, CancelContext& ctx, Admission& admission, Token&& token) {
  return asio::async_initiate<Token, void(Result<HttpResponse>)>(
      [&client, &ctx, &admission](auto handler, HttpRequest req) {
        // The executor counts the request as outstanding work until it ends.
        auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        const auto posted = std::chrono::steady_clock::now();
        client.Post(std::move(req), ctx, [shared, ex, &admission, posted](Result<HttpResponse> result) {
          admission.Answered(std::chrono::steady_clock::now() - posted);
          asio::dispatch(ex, [shared, result = std::move(result)]() mutable { (*shared)(std::move(result)); });
        });
      },
      token, std::move(req));
}

}  // namespace

asio::awaitable<Error> Uploader::sendRequest(CancelContext& ctx, const std::string& targetUrl, std::string body,
                                             std::string contentType, const std::string& apiKey) {
  // A named request, not a temporary in the co_await: g++ 12 destroys such
  // a temporary twice.
  HttpRequest req{targetUrl, std::move(body), std::move(contentType), apiKey};
  co_return co_await sendRequest(ctx, std::move(req));
}

asio::awaitable<Error> Uploader::sendRequest(CancelContext& ctx, HttpRequest req) {
  const std::string targetUrl = req.url;
  Result<HttpResponse> resp = co_await AsyncPost(*client_, std::move(req), ctx, admission_, asio::use_awaitable);
  if (!resp) co_return resp.error();
  if (resp->status >= 200 && resp->status <= 299) {
    logger().Info("File sent successfully",
                  {{"url", targetUrl}, {"http_status", static_cast<long long>(resp->status)}});
    co_return Error();
  }
  co_return NewHTTPError(static_cast<int>(resp->status), std::move(resp->body), resp->bodyLength);
}

void Uploader::copyToQuarantine(const std::string& filePath, const std::function<Error()>& stop) {
  if (quarantineDir_.empty()) {
    logger().Info("Quarantine disabled, keeping failed file in original directory",
                  {{"file", filePath}, {"status", "failed_not_quarantined"}});
    return;
  }
  // Reached without following a link a user planted, and held: the
  // copy lands in this very directory whatever is renamed meanwhile.
  Result<UniqueFd> dir = OpenDir(quarantineDir_, true);
  if (!dir) {
    logger().Error("Failed to create quarantine directory", {{"dir", quarantineDir_}, {"error", dir.error().Text()}});
    return;
  }
  const std::string name = BaseName(filePath);
  const std::string dest = JoinPath({quarantineDir_, name});
  Result<OpenedFile> src = openFile(filePath);
  Error err = src ? CopyFile(*src, filePath, dir->get(), name, dest, stop) : src.error();
  if (err) {
    logger().Error("Failed to copy file to quarantine", {{"file", filePath}, {"dest", dest}, {"error", err.Text()}});
    return;
  }
  logger().Info("Copied failed file to quarantine",
                {{"file", filePath}, {"dest", dest}, {"status", "failed_quarantined_copy"}});
}

}  // namespace yorv
