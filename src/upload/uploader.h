// Delivers settled files to the API: up to five attempts with back-off
// waits of 1, 2, 4, 8 and 16 s, then a copy into the quarantine directory.
// Upload tasks are coroutines on the caller's executor: a task waiting in
// back-off or for an answer holds no thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "support/cancel.h"
#include "support/error.h"
#include "upload/admission.h"
#include "upload/http_client.h"

namespace yorv {

class Uploader {
 public:
  // A sender builds the request body from the file afresh and sends it; it
  // returns none when the server took the file, ErrEmptyFile() when there
  // is nothing to send, and any other error for a failed attempt.
  using Sender = std::function<boost::asio::awaitable<Error>(
      Uploader&, CancelContext&, const std::string& filePath, const std::string& targetUrl,
      const std::string& apiKey)>;

  // Runs once a file has finished (delivered, skipped as empty, or given up
  // and copied), before "Upload finished" is logged; not on cancellation.
  using FinishHook = std::function<boost::asio::awaitable<void>()>;

  Uploader(std::string quarantineDir, std::unique_ptr<HttpClient> client,
           std::chrono::milliseconds initialDelay, SlotLimits slots = {});

  boost::asio::awaitable<void> UploadJSON(CancelContext& ctx, std::string filePath, std::string targetUrl,
                                          std::string apiKey, FinishHook onFinish = {});
  boost::asio::awaitable<void> UploadPDF(CancelContext& ctx, std::string filePath, std::string targetUrl,
                                         std::string apiKey, FinishHook onFinish = {});

  boost::asio::awaitable<void> uploadWithRetry(CancelContext& ctx, std::string filePath, std::string targetUrl,
                                               std::string apiKey, Sender send, FinishHook onFinish = {});

  // One POST and the reading of its answer: none for 2xx, an HTTPError for
  // any other status, or the client's error.
  boost::asio::awaitable<Error> sendRequest(CancelContext& ctx, const std::string& targetUrl, std::string body,
                                            std::string contentType, const std::string& apiKey);

  void copyToQuarantine(const std::string& filePath);

  HttpClient& client() { return *client_; }
  Admission& admission() { return admission_; }

 private:
  const std::string quarantineDir_;
  const std::unique_ptr<HttpClient> client_;
  const std::chrono::milliseconds initialDelay_;
  Admission admission_;
};

// An Uploader with the process's HTTP client (30 s per exchange) and the
// standard back-off.
std::unique_ptr<Uploader> NewUploader(const std::string& quarantineDir);

// The two senders.
boost::asio::awaitable<Error> sendJSONBody(Uploader& up, CancelContext& ctx, const std::string& filePath,
                                           const std::string& targetUrl, const std::string& apiKey);
boost::asio::awaitable<Error> sendMultipart(Uploader& up, CancelContext& ctx, const std::string& filePath,
                                            const std::string& targetUrl, const std::string& apiKey);

// Copies src to dst through a temporary file in dst's directory that is
// flushed and renamed into place, so dst is never a partial copy. An
// existing dst keeps its permission bits; a new one gets 0644 less umask.
Error CopyFile(const std::string& src, const std::string& dst);

}  // namespace yorv
