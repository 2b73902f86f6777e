// Delivers settled files to the API: up to five attempts with back-off
// waits of 1, 2, 4, 8 and 16 s, then a copy into the quarantine directory.
// Upload tasks are coroutines on the caller's executor: a task waiting in
// back-off or for an answer holds no thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "support/dir_fd.h"
#include "support/error.h"
#include "support/unique_fd.h"

namespace yorv {

class Logger;
class UploadRoad;

enum class FileKind { kJson, kPdf };

// The standard road: five attempts, waits of 1, 2, 4, 8 and 16 s between
// them, 30 s for one exchange.
inline constexpr int kMaxUploadRetries = 5;
inline constexpr std::chrono::seconds kUploadInitialDelay{1};
inline constexpr std::chrono::seconds kHttpTimeout{30};

// Where files go and how hard the road tries; given once, for every upload.
struct UploadPolicy {
  std::string json_url;
  std::string pdf_url;
  std::string api_key;  // sent as "Authorization: Bearer <key>"
  // Where a file that failed every attempt is copied; empty: it stays
  // where it is.
  std::string quarantine_dir;
  int attempts = kMaxUploadRetries;
  // The wait after the first failed attempt, doubled after each one.
  std::chrono::milliseconds initial_delay = kUploadInitialDelay;
  // One whole exchange, connecting to the end of the answer.
  std::chrono::milliseconds http_timeout = kHttpTimeout;

  // The API's two addresses beneath `api_url`, and the rest as above.
  static UploadPolicy ForApi(const std::string& api_url, std::string api_key, std::string quarantine_dir = {});
};

class Uploader {
 public:
  // Told on a file thread as each attempt opens the file: with none just
  // before the open, then with the file's stamp once it is open.
  using OpenHook = std::function<void(const std::optional<FileStamp>& opened)>;
  // The task's last record ("Upload finished", for one), if it has one.
  using FinishRecord = std::move_only_function<void()>;
  // Runs once a file has finished (delivered, skipped as empty, or given up
  // and copied); not on cancellation. Given the stamp of the file as the
  // last attempt opened it (none when no attempt could) and the record,
  // which the hook writes once the finish is kept. The task ends at once
  // and waits for neither: no task's frame is held meanwhile.
  using FinishHook = std::function<void(const std::optional<FileStamp>& opened, FinishRecord record)>;
  struct FileHooks {
    OpenHook on_open;
    FinishHook on_finish;
  };
  // Runs once a task started by Start has ended, with what it threw, if
  // anything; destroyed without a call when the uploader goes first.
  using DoneHook = std::move_only_function<void(std::exception_ptr)>;

  // Records go to `logger`, which outlives the uploader. An error when its
  // HTTP client cannot start.
  static Result<std::unique_ptr<Uploader>> Create(UploadPolicy policy, Logger& logger);
  ~Uploader();
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // Files in `dir` (spelled as the paths given to the uploads) are opened
  // through `fd`, held from start: a directory renamed away and replaced by
  // a link stays the one read. Call before any upload starts.
  void HoldDir(std::string dir, UniqueFd fd);
  // The descriptor held for `dir`, or -1; valid while the uploader lives.
  int HeldDir(const std::string& dir) const;

  // Delivers one file; a stop requested through `stop` ends the task before
  // its next attempt and aborts a request in flight. The uploader outlives
  // the task.
  boost::asio::awaitable<void> Upload(std::stop_token stop, std::string file_path, FileKind kind, FileHooks hooks = {});

  // Upload as a task on `ex`, and returns at once. Files wait their turn in
  // order (one queue for each kind) as small records: only a few dozen of
  // each kind are tasks waiting for their first request slot, so a burst of
  // thousands of files holds a record for each, not a task's frame.
  void Start(const boost::asio::any_io_executor& ex, std::stop_token stop, std::string file_path, FileKind kind,
             FileHooks hooks, DoneHook done);

 private:
  explicit Uploader(std::unique_ptr<UploadRoad> road);
  std::unique_ptr<UploadRoad> road_;
};

}  // namespace yorv
