#include "daemon/internal/catch_up.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include <cerrno>

#include "support/fs.h"
#include "support/logger.h"
#include "support/paths.h"
#include "support/text.h"

namespace yorv {

namespace asio = boost::asio;

namespace {

// Directory entries read by one slice of a scan, between the journal's
// writes: a scan of many files holds up no record for long.
constexpr size_t kScanSlice = 2048;

}  // namespace

std::unique_ptr<CatchUp> CatchUp::Open(const std::string& state_dir, std::vector<Dir> dirs, Emit emit, Logger& logger) {
  Result<std::unique_ptr<Journal>> j = Journal::Open(state_dir);
  if (!j) {
    logger.Error("Catch-up journal unavailable, catch-up is off", {{"error", j.error().Text()}});
    return nullptr;
  }
  Journal& journal = **j;
  std::unique_ptr<CatchUp> c(new CatchUp(std::move(*j), std::move(dirs), std::move(emit), logger));
  if (journal.Damaged() > 0) {
    logger.Warn("Catch-up journal: damaged records ignored",
                {{"file", journal.Path()}, {"count", static_cast<long long>(journal.Damaged())}});
  }
  if (!journal.Existed()) {
    long long present = 0;
    c->ForEachFile([&](const std::string& path, const FileStamp& stamp) {
      journal.Remember(path, stamp);
      ++present;
    });
    // Without this first record the next start would send them all.
    if (Error err = journal.Compact([](const std::string&) { return true; })) {
      logger.Error("Catch-up journal could not be written, catch-up is off",
                   {{"file", journal.Path()}, {"error", err.Text()}});
      return nullptr;
    }
    logger.Info("Catch-up journal started; files already present are not sent", {{"files", present}});
    return c;
  }
  // Entries of files that are gone are dropped; the rest stay.
  Error err = journal.Compact([&c](const std::string& path) { return c->Present(path); });
  if (err) logger.Warn("Catch-up journal could not be compacted", {{"file", journal.Path()}, {"error", err.Text()}});
  return c;
}

CatchUp::~CatchUp() {
  Stop();
  writer_.Join();
}

// False only when the file is known to be gone.
bool CatchUp::Present(const std::string& path) const {
  struct stat st;
  const Dir* dir = DirOf(path);
  const int rc =
      dir ? ::fstatat(dir->fd, BaseName(path).c_str(), &st, AT_SYMLINK_NOFOLLOW) : ::lstat(path.c_str(), &st);
  return rc == 0 || (errno != ENOENT && errno != ENOTDIR);
}

const CatchUp::Dir* CatchUp::DirOf(const std::string& path) const {
  const std::string parent = ParentDir(path);
  for (const Dir& dir : dirs_) {
    if (dir.path == parent) return &dir;
  }
  return nullptr;
}

void CatchUp::ForEachFile(const std::function<void(const std::string& path, const FileStamp& stamp)>& fn) const {
  for (const Dir& dir : dirs_) {
    // A description of its own, so each listing starts at the beginning.
    const int fd = ::openat(dir.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
    if (d == nullptr) {
      logger_.Warn("Catch-up: directory not readable", {{"dir", dir.path}, {"error", ErrnoText(errno)}});
      if (fd >= 0) ::close(fd);
      continue;
    }
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (ToLowerAscii(Extension(name)) != dir.ext) continue;
      Result<FileStamp> stamp = StampAt(::dirfd(d), name);
      if (stamp) fn(JoinPath({dir.path, name}), *stamp);
    }
    ::closedir(d);
  }
}

void CatchUp::RequestScan() {
  std::lock_guard lock(scan_mu_);
  if (stopped_) return;
  switch (scan_state_) {
    case ScanState::kIdle:
      scan_state_ = ScanState::kArmed;
      ArmScan();
      break;
    case ScanState::kArmed:  // it has not read anything yet
      break;
    case ScanState::kRunning:
      scan_again_ = true;
      break;
  }
}

// Under scan_mu_. A time already past starts it at once.
void CatchUp::ArmScan() {
  scan_timer_.expires_at(last_scan_ + kScanGap);
  scan_timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    {
      std::lock_guard lock(scan_mu_);
      scan_state_ = ScanState::kRunning;
      last_scan_ = std::chrono::steady_clock::now();
    }
    ScanSlice();
  });
}

void CatchUp::Stop() {
  std::lock_guard lock(scan_mu_);
  stopped_ = true;
  scan_timer_.cancel();
}

void CatchUp::Forget(const std::string& path) {
  journal_->Forget(path);
  if (journal_->NeedsCompaction() && !compaction_queued_.exchange(true)) {
    asio::post(writer_, [this] {
      compaction_queued_ = false;
      CompactIfDue();
    });
  }
}

// On the journal's thread.
void CatchUp::CompactIfDue() {
  if (!journal_->NeedsCompaction() || journal_->Lines() < compact_after_) return;
  if (Error err = journal_->Compact([this](const std::string& path) { return Present(path); })) {
    logger_.Warn("Catch-up journal could not be compacted", {{"file", journal_->Path()}, {"error", err.Text()}});
    compact_after_ = journal_->Lines() + journal_->Entries() + 1;  // not again at every record
    return;
  }
  compact_after_ = 0;
}

// On the journal's thread: a slice of the directories, then the next slice
// is queued behind whatever the upload tasks have handed over meanwhile.
void CatchUp::ScanSlice() {
  Scan& s = scan_;
  if (stopped_) {
    if (s.listing != nullptr) ::closedir(s.listing);
    s = {};
    return;
  }
  for (size_t budget = kScanSlice; budget > 0 && s.dir < dirs_.size();) {
    const Dir& dir = dirs_[s.dir];
    if (s.listing == nullptr) {
      // A readable description of its own, whatever the held one is, so
      // each listing starts at the beginning.
      const int fd = ::openat(dir.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      s.listing = fd < 0 ? nullptr : ::fdopendir(fd);
      if (s.listing == nullptr) {
        logger_.Warn("Catch-up: directory not readable", {{"dir", dir.path}, {"error", ErrnoText(errno)}});
        if (fd >= 0) ::close(fd);
        ++s.dir;
        continue;
      }
    }
    const dirent* e = ::readdir(s.listing);
    if (e == nullptr) {
      ::closedir(s.listing);
      s.listing = nullptr;
      ++s.dir;
      continue;
    }
    --budget;
    const std::string name = e->d_name;
    if (ToLowerAscii(Extension(name)) != dir.ext) continue;
    Result<FileStamp> stamp = StampAt(::dirfd(s.listing), name);
    if (!stamp) continue;
    const std::string path = JoinPath({dir.path, name});
    if (!journal_->Finished(path, *stamp) && emit_(path, *stamp)) ++s.sent;
  }
  if (s.dir < dirs_.size()) {
    asio::post(writer_, [this] { ScanSlice(); });
    return;
  }
  logger_.Info("Catch-up scan", {{"files", static_cast<long long>(s.sent)}});
  s = {};
  std::lock_guard lock(scan_mu_);
  if (scan_again_ && !stopped_) {
    scan_again_ = false;
    scan_state_ = ScanState::kArmed;
    ArmScan();
  } else {
    scan_state_ = ScanState::kIdle;
  }
}

std::optional<FileStamp> CatchUp::Stamp(const std::string& path) const {
  const Dir* dir = DirOf(path);
  if (dir == nullptr) return std::nullopt;
  Result<FileStamp> stamp = StampAt(dir->fd, BaseName(path));
  if (!stamp) return std::nullopt;
  return *stamp;
}

void CatchUp::Finished(std::string path, std::optional<FileStamp> read, const asio::any_io_executor& home,
                       std::move_only_function<void()> then) {
  if (!read) read = Stamp(path);
  if (!read) {
    then();
    return;
  }
  bool start = false;
  {
    std::lock_guard lock(mu_);
    // Tracked: the task has ended, and its record keeps `home` running.
    pending_.push_back(
        {std::move(path), *read, asio::prefer(home, asio::execution::outstanding_work.tracked), std::move(then)});
    start = !std::exchange(flushing_, true);
  }
  if (start) asio::post(writer_, [this] { FlushLoop(); });
}

// On the journal's thread: one write and one flush for whatever has
// gathered meanwhile, then another turn for what gathered during it.
void CatchUp::FlushLoop() {
  const auto due = last_flush_ + kFlushGap;
  if (std::chrono::steady_clock::now() < due) {
    flush_timer_.expires_at(due);
    flush_timer_.async_wait([this](const boost::system::error_code&) { FlushLoop(); });
    return;
  }
  std::vector<Pending> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(pending_);
    if (batch.empty()) {
      flushing_ = false;
      return;
    }
  }
  last_flush_ = std::chrono::steady_clock::now();
  ++flushes_;
  std::vector<std::pair<std::string, FileStamp>> records;
  records.reserve(batch.size());
  for (Pending& p : batch) records.emplace_back(std::move(p.path), p.stamp);
  if (Error err = journal_->Append(records)) {
    logger_.Warn("Catch-up journal: record not written", {{"file", journal_->Path()}, {"error", err.Text()}});
  }
  // One hand-off back for the whole batch, not one for each task.
  asio::any_io_executor home = batch.front().home;
  asio::post(home, [batch = std::move(batch)]() mutable {
    for (Pending& p : batch) asio::dispatch(p.home, std::move(p.then));
  });
  CompactIfDue();
  asio::post(writer_, [this] { FlushLoop(); });
}

}  // namespace yorv
