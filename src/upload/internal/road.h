// The road of one file, behind Uploader: the attempt loop, the two senders,
// one POST, the quarantine copy and the pools for blocking file work.
// Internal to upload/: only the folder and its tests include it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "support/dir_fd.h"
#include "support/error.h"
#include "support/thread_gate.h"
#include "upload/internal/admission.h"
#include "upload/internal/http_client.h"
#include "upload/internal/stream_spacing.h"
#include "upload/uploader.h"

namespace yorv {

class Logger;

// What a task's attempts saw of its file as they opened it: each open is
// passed on to the task's open hook, and the last one is kept.
class FileSeen {
 public:
  explicit FileSeen(Uploader::OpenHook hook = {}) : hook_(std::move(hook)) {}
  // Just before an open.
  void Opening() const {
    if (hook_) hook_(std::nullopt);
  }
  void Opened(const FileStamp& stamp) {
    last_ = stamp;
    if (hook_) hook_(stamp);
  }
  const std::optional<FileStamp>& Last() const { return last_; }

 private:
  Uploader::OpenHook hook_;
  std::optional<FileStamp> last_;
};

class UploadRoad {
 public:
  // A sender builds the request body from the file afresh and sends it; it
  // returns none when the server took the file, ErrEmptyFile() when there
  // is nothing to send, and any other error for a failed attempt. It keeps
  // the road and `seen` by reference (both outlive it), and opens the file
  // through OpenFile with `seen`.
  using Sender =
      std::function<boost::asio::awaitable<Error>(UploadRoad&, std::stop_token, std::string file_path,
                                                  std::string target_url, std::string api_key, FileSeen& seen)>;
  using FileHooks = Uploader::FileHooks;
  using DoneHook = Uploader::DoneHook;

  // A started task's place among those waiting for a first slot; given up
  // once it holds one, or as it ends, which lets the next file of its kind
  // in. Empty for a task not started through Start.
  class StartTicket {
   public:
    // Not defaulted: a default argument in the enclosing class uses it.
    StartTicket() : road_(nullptr), kind_(FileKind::kJson) {}
    StartTicket(UploadRoad* road, FileKind kind) : road_(road), kind_(kind) {}
    StartTicket(StartTicket&& other) noexcept : road_(std::exchange(other.road_, nullptr)), kind_(other.kind_) {}
    StartTicket& operator=(StartTicket&&) = delete;
    ~StartTicket() { Release(); }
    void Release() {
      if (road_ != nullptr) std::exchange(road_, nullptr)->StartNext(kind_);
    }

   private:
    UploadRoad* road_;
    FileKind kind_;
  };

  // `logger` outlives the road. An error when its HTTP client cannot start.
  static Result<std::unique_ptr<UploadRoad>> Create(UploadPolicy policy, Logger& logger, SlotLimits slots = {});
  ~UploadRoad();
  UploadRoad(const UploadRoad&) = delete;
  UploadRoad& operator=(const UploadRoad&) = delete;

  const UploadPolicy& Policy() const { return policy_; }

  // As Uploader's.
  void HoldDir(std::string dir, UniqueFd fd);
  int HeldDir(const std::string& dir) const;

  // The policy's address and sender for `kind`, through UploadWithRetry.
  boost::asio::awaitable<void> Upload(std::stop_token stop, std::string file_path, FileKind kind, FileHooks hooks = {},
                                      StartTicket ticket = {});
  // As Uploader's.
  void Start(const boost::asio::any_io_executor& ex, std::stop_token stop, std::string file_path, FileKind kind,
             FileHooks hooks, DoneHook done);

  // `streamed`: the sender streams the file; such attempts also take one of
  // the stream slots (SlotLimits::streams), before a request slot.
  boost::asio::awaitable<void> UploadWithRetry(std::stop_token stop, std::string file_path, std::string target_url,
                                               std::string api_key, Sender send, FileHooks hooks = {},
                                               bool streamed = false, StartTicket ticket = {});

  // One POST and the reading of its answer: none for 2xx, an HttpError for
  // any other status, or the client's error.
  boost::asio::awaitable<Error> SendRequest(std::stop_token stop, std::string target_url, std::string body,
                                            std::string content_type, std::string api_key);
  // The same for a whole request, such as one that streams a file.
  boost::asio::awaitable<Error> SendRequest(std::stop_token stop, HttpRequest req);
  // Runs `job` on the file pool, as Offload does; a request it returns is
  // posted from there, saving the task a hop between, and its answer comes
  // back (see AnswerError). None when the job returned none.
  boost::asio::awaitable<std::optional<Result<HttpResponse>>> OffloadAndPost(
      std::stop_token stop, std::function<std::optional<HttpRequest>()> job);
  // What an answer to a POST to `target_url` means, as SendRequest says;
  // a 2xx one is logged.
  Error AnswerError(const std::string& target_url, Result<HttpResponse> resp);

  // `stop` as for CopyFile.
  void CopyToQuarantine(const std::string& file_path, const std::function<Error()>& stop = {});

  // Opens a file to send or copy, relative to its held directory (else to
  // its parent reached by OpenDir): a regular file, never through a link.
  // `seen`, when given, is told of the open.
  Result<OpenedFile> OpenFile(const std::string& file_path, FileSeen* seen = nullptr) const;

  // Runs `job` on a small pool of its own, for opens and reads that may
  // block (a slow or network file system), and resumes on the caller's
  // executor; timers and other tasks go on meanwhile. An exception from
  // `job` is rethrown here.
  boost::asio::awaitable<void> Offload(std::function<void()> job);
  // The same on the thread that makes quarantine copies, one at a time: a
  // long copy holds up no open or read of another file.
  boost::asio::awaitable<void> OffloadCopy(std::function<void()> job);

  // Waits, if it must, for a streamed upload of `bytes` to start (see
  // StreamSpacing); not cut short by a stop. StreamEnded when it has.
  boost::asio::awaitable<void> SpaceStream(uint64_t bytes);
  void StreamEnded();

  HttpClient& Client() { return *client_; }
  Admission& GetAdmission() { return admission_; }

 private:
  UploadRoad(UploadPolicy policy, Logger& logger, SlotLimits slots, std::unique_ptr<HttpClient> client);

  const UploadPolicy policy_;
  Logger& logger_;
  // Before the client: its shutdown ends the requests still in flight, and
  // each ending reports to the slots.
  Admission admission_;
  Admission streams_;
  std::unique_ptr<HttpClient> client_;
  std::vector<std::pair<std::string, UniqueFd>> dirs_;
  GatedPool files_;
  GatedPool copies_;
  std::mutex spacing_mu_;
  StreamSpacing spacing_;
  // When a copy first saw the shutdown; read and set on the copy thread only.
  std::optional<std::chrono::steady_clock::time_point> shutdown_seen_;

  // A file given to Start and not yet a task.
  struct Pending {
    boost::asio::any_io_executor ex;
    std::stop_token stop;
    std::string file_path;
    FileHooks hooks;
    DoneHook done;
  };
  struct StartQueue {
    size_t starting = 0;  // tasks holding a ticket
    std::deque<Pending> waiting;
  };
  std::mutex start_mu_;
  std::array<StartQueue, 2> start_queues_;  // by kind
  bool closing_ = false;                    // under start_mu_: start no more

  void Spawn(FileKind kind, Pending p);
  // A ticket of `kind` given up: its place goes to the next file waiting.
  void StartNext(FileKind kind);

  void LogCancelled(const std::string& file_path);
  // The stop for a copy queued now (see kCopyGrace).
  std::function<Error()> CopyStop(std::stop_token stop);
};

// The two senders.
boost::asio::awaitable<Error> SendJsonBody(UploadRoad& up, std::stop_token stop, std::string file_path,
                                           std::string target_url, std::string api_key, FileSeen& seen);
boost::asio::awaitable<Error> SendMultipart(UploadRoad& up, std::stop_token stop, std::string file_path,
                                            std::string target_url, std::string api_key, FileSeen& seen);

// Copies the freshly opened `src` into the directory `dir_fd` as `name`
// through a temporary file made there (O_EXCL|O_NOFOLLOW), flushed and
// renamed into place: the destination is never a partial copy and no link
// at either name is written through. The copy has the source's owner,
// group and read and write bits (never set-id, sticky or execute), narrowed
// by those of a regular file it replaces; its holes stay holes. It takes no
// space that ordinary users could not take: one that would need root's
// reserve fails, before it starts or part-way. `stop`, asked before each
// piece, ends the copy with its error. On any failure the temporary file is
// removed. `src_shown` and `dst_shown` name the two in errors.
Error CopyFile(const OpenedFile& src, const std::string& src_shown, int dir_fd, const std::string& name,
               const std::string& dst_shown, const std::function<Error()>& stop = {});

}  // namespace yorv
