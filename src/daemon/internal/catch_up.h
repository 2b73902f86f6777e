// Catch-up after downtime: the journal of finished files, the scan of the
// watched directories for files not finished in their present form, and the
// recording of finishes, flushed in groups on a thread of its own so the
// upload tasks never wait on the disk with a thread. Scans and compactions
// run on that thread too, never on the event loop.
#pragma once

#include <dirent.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "journal/journal.h"
#include "support/thread_gate.h"

namespace yorv {

class Logger;

class CatchUp {
 public:
  struct Dir {
    std::string path;  // clean
    std::string ext;   // lower case, with its dot
    int fd = -1;       // the directory held from start (borrowed), read instead of `path`
  };
  // Given each file a scan finds not finished in its present form, on the
  // journal's thread; true when the file was sent on its way.
  using Emit = std::function<bool(const std::string& path, const FileStamp& stamp)>;

  // A scan starts no sooner than this after the one before began.
  static constexpr std::chrono::seconds kScanGap{5};
  // A flush of finished records starts no sooner than this after the one
  // before began: a burst's records share a few flushes (each costs the
  // disk a write of its own), and a lone file waits for none.
  static constexpr std::chrono::milliseconds kFlushGap{10};

  // Opens the journal in `state_dir` and drops the entries of files that are
  // gone. With no journal yet, the files now present are recorded as
  // finished without being sent. Logs what it did to `logger`, which
  // outlives it; nullptr, after an ERROR record, when there is no journal
  // to keep.
  static std::unique_ptr<CatchUp> Open(const std::string& state_dir, std::vector<Dir> dirs, Emit emit, Logger& logger);
  ~CatchUp();

  // Asks for a scan and returns at once. It runs on the journal's thread in
  // slices, between the writes, kScanGap after the last one began at the
  // earliest. A request while one waits to start is that one; requests while
  // one runs make one more.
  void RequestScan();
  // Ends a running scan and drops the one waiting; further requests are
  // ignored.
  void Stop();

  // A file removed or moved away: its entry goes, and its line with the next
  // compaction.
  void Forget(const std::string& path);

  // Records the file finished with `read`, its stamp as it was opened to be
  // read (a file changed since is sent again at the next start rather than
  // missed); without one, as it stands, if it is a regular file. Calls
  // `then` on `home` once the record is on disk (or its write failed: a
  // WARN, and the file goes again at the next start), at once when there is
  // nothing to record; destroys it uncalled if the catch-up goes first.
  void Finished(std::string path, std::optional<FileStamp> read, const boost::asio::any_io_executor& home,
                std::move_only_function<void()> then);
  // Flushes begun so far.
  size_t Flushes() const { return flushes_.load(); }

 private:
  CatchUp(std::unique_ptr<Journal> journal, std::vector<Dir> dirs, Emit emit, Logger& logger)
      : journal_(std::move(journal)), dirs_(std::move(dirs)), emit_(std::move(emit)), logger_(logger) {}
  void ForEachFile(const std::function<void(const std::string& path, const FileStamp& stamp)>& fn) const;
  const Dir* DirOf(const std::string& path) const;
  std::optional<FileStamp> Stamp(const std::string& path) const;
  bool Present(const std::string& path) const;
  void FlushLoop();
  void CompactIfDue();
  void ArmScan();
  void ScanSlice();

  struct Pending {
    std::string path;
    FileStamp stamp;
    boost::asio::any_io_executor home;
    std::move_only_function<void()> then;  // called on `home`
  };
  // The scan in progress; touched only on the journal's thread.
  struct Scan {
    size_t dir = 0;
    DIR* listing = nullptr;
    size_t sent = 0;
  };

  const std::unique_ptr<Journal> journal_;
  const std::vector<Dir> dirs_;
  const Emit emit_;
  Logger& logger_;
  std::mutex mu_;
  std::vector<Pending> pending_;
  bool flushing_ = false;
  std::atomic<size_t> flushes_{0};
  // When the last flush began; journal thread only.
  std::chrono::steady_clock::time_point last_flush_ = std::chrono::steady_clock::time_point::min();
  std::atomic<bool> compaction_queued_{false};
  size_t compact_after_ = 0;  // lines before a failed compaction is tried again; journal thread only
  Scan scan_;
  std::mutex scan_mu_;  // the fields below and every use of scan_timer_
  enum class ScanState { kIdle, kArmed, kRunning } scan_state_ = ScanState::kIdle;
  bool scan_again_ = false;  // asked for while one ran: it may have missed what this one is for
  std::atomic<bool> stopped_{false};
  std::chrono::steady_clock::time_point last_scan_ = std::chrono::steady_clock::time_point::min();
  GatedPool writer_{1, "yorv-journal"};
  boost::asio::steady_timer scan_timer_{writer_};
  boost::asio::steady_timer flush_timer_{writer_};  // journal thread only
};

}  // namespace yorv
