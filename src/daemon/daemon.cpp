#include "daemon/daemon.h"

#include <linux/capability.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/signalfd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>

#include "config/config.h"
#include "confine/confine.h"
#include "confine/connect_ports.h"
#include "daemon/internal/catch_up.h"
#include "daemon/internal/debouncer.h"
#include "daemon/internal/process_setup.h"
#include "daemon/internal/running_tasks.h"
#include "daemon/internal/task_group.h"
#include "daemon/internal/watcher.h"
#include "support/cancel.h"
#include "support/dir_fd.h"
#include "support/fixed.h"
#include "support/fs.h"
#include "support/logger.h"
#include "support/paths.h"
#include "support/signal_block.h"
#include "support/text.h"
#include "support/thread_gate.h"
#include "upload/uploader.h"

namespace yorv {
namespace {

namespace asio = boost::asio;

// Timer callbacks, upload steps and back-off waits. Tasks never wait on a
// thread, and the requests run on the HTTP engine's own thread, so one is
// enough whatever the number of files in flight; a second only added
// hand-offs and lock contention (measured: more CPU for the same burst).
constexpr int kWorkerThreads = 1;

// How long a file stays unchanged before it is sent.
constexpr std::chrono::seconds kDebounceDuration{2};

struct DirWatch {
  std::string clean_path;
  std::unique_ptr<Debouncer> debouncer;
};

// What the road needs of root's powers: reading any user's file, writing
// into a quarantine directory a user owns, and (for a copy that takes its
// source's owner) changing a file's owner.
constexpr int kDaemonCapabilities[] = {CAP_CHOWN, CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH};

// Everything the daemon's parts share; outlives every task it starts.
struct Daemon {
  Logger& logger;
  // First, so last to go: a task's share of them (TrackedFile) may still be
  // held by any part below as it goes, queued work on a stopped pool too.
  TaskGroup tasks;
  RunningTasks running;
  asio::io_context loop{1};  // the event loop: inotify and signals
  GatedPool workers{kWorkerThreads, "yorv-worker"};
  std::stop_source stop;
  std::unique_ptr<Uploader> uploader;
  std::vector<DirWatch> watches;
  std::unique_ptr<CatchUp> catch_up;  // set only with catch-up on
};

bool LoadValidatedConfig(const std::string& config_path, Config& cfg, Logger& logger) {
  if (Error err = LoadConfig(config_path, cfg)) {
    logger.Error("Failed to load config. Please run 'yorv-connect config'.", {{"error", err.Text()}});
    return false;
  }
  if (Error err = ValidateConfig(cfg)) {
    logger.Error("Invalid config. Please run 'yorv-connect validate'.", {{"error", err.Text()}});
    return false;
  }
  return true;
}

// A task that ends by an exception still leaves a record.
void LogTaskException(Logger& logger, const std::string& path, const std::exception_ptr& thrown) {
  std::string what = "unknown";
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  logger.Error("Upload task ended by an exception", {{"file", path}, {"error", "unexpected exception: " + what}});
}

// A file's task with catch-up on, shared by its hooks and its record's
// wait: it counts in the group, and stays in the table, until both the task
// and the record of its finish are done.
struct TrackedFile {
  TrackedFile(Daemon& d, const std::string& path)
      : d(d), path(path), running(d.running.Add(path)), task(d.tasks.Enter()) {}
  // After the task's last record: a scan sees the file as running or finished.
  ~TrackedFile() { d.running.Done(path, running); }
  TrackedFile(const TrackedFile&) = delete;
  TrackedFile& operator=(const TrackedFile&) = delete;

  Daemon& d;
  const std::string path;
  RunningTasks::Task* const running;
  TaskGuard task;
};

// Starts one upload task in the group; returns at once.
Debouncer::Handler MakeUploadHandler(Daemon& d, FileKind kind) {
  return [&d, kind](const std::string& path) {
    if (!d.catch_up) {
      d.uploader->Start(d.workers.get_executor(), d.stop.get_token(), path, kind, {},
                        [&d, path, task = d.tasks.Enter()](const std::exception_ptr& thrown) {
                          if (thrown) LogTaskException(d.logger, path, thrown);
                          // `task` leaves the group as this hook goes, also when it is
                          // destroyed without a call.
                        });
      return;
    }
    auto file = std::make_shared<TrackedFile>(d, path);
    Uploader::FileHooks hooks;
    hooks.on_open = [&table = d.running, running = file->running](const std::optional<FileStamp>& opened) {
      table.Seen(running, opened);
    };
    hooks.on_finish = [file](const std::optional<FileStamp>& opened, Uploader::FinishRecord record) {
      file->d.catch_up->Finished(file->path, opened, file->d.workers.get_executor(),
                                 [file, record = std::move(record)]() mutable {
                                   if (record) record();
                                 });
    };
    d.uploader->Start(d.workers.get_executor(), d.stop.get_token(), path, kind, std::move(hooks),
                      [file](const std::exception_ptr& thrown) {
                        if (thrown) LogTaskException(file->d.logger, file->path, thrown);
                      });
  };
}

DirWatch NewDirWatch(Daemon& d, const std::string& dir, std::string ext, Debouncer::Handler handler) {
  auto filter = [&logger = d.logger, ext = std::move(ext), handler = std::move(handler)](const std::string& path) {
    if (ToLowerAscii(Extension(path)) == ext) {
      handler(path);
      return;
    }
    logger.Debug("Watcher: ignoring file with unexpected extension", {{"file", path}, {"expected_ext", ext}});
  };
  return DirWatch{CleanPath(dir),
                  std::make_unique<Debouncer>(d.workers.get_executor(),
                                              std::chrono::duration_cast<std::chrono::milliseconds>(kDebounceDuration),
                                              std::move(filter), d.logger)};
}

std::vector<DirWatch> BuildDirWatches(Daemon& d, const Config& cfg) {
  std::vector<DirWatch> watches;
  watches.push_back(NewDirWatch(d, cfg.json_dir, ".json", MakeUploadHandler(d, FileKind::kJson)));
  if (!cfg.pdf_dir.empty()) {
    watches.push_back(NewDirWatch(d, cfg.pdf_dir, ".pdf", MakeUploadHandler(d, FileKind::kPdf)));
  }
  return watches;
}

// Each directory is opened once, here, without following a link a user
// planted; the uploader reads its files through that descriptor and the
// watch is taken on the very same directory. False, after an ERROR record,
// when a directory could not be opened or watched.
bool WatchDirs(Watcher& watcher, const std::vector<DirWatch>& watches, Uploader& uploader, Logger& logger) {
  for (const DirWatch& dw : watches) {
    Result<UniqueFd> dir = OpenDir(dw.clean_path);
    Error err = dir ? watcher.Add(dw.clean_path, dir->Get()) : dir.error();
    if (err) {
      logger.Error("Failed to watch directory", {{"path", dw.clean_path}, {"error", err.Text()}});
      return false;
    }
    uploader.HoldDir(dw.clean_path, std::move(*dir));
  }
  return true;
}

void LogWatchedDirs(const std::vector<DirWatch>& watches, Logger& logger) {
  if (watches.size() == 1) {
    logger.Info("File watcher started", {{"dir", watches[0].clean_path}});
  } else {
    logger.Info("File watcher started", {{"dir", watches[0].clean_path}, {"dir", watches[1].clean_path}});
  }
}

const DirWatch* WatchOf(const std::vector<DirWatch>& watches, const std::string& path) {
  const std::string parent = ParentDir(path);
  for (const DirWatch& dw : watches) {
    if (dw.clean_path == parent) return &dw;
  }
  return nullptr;
}

void Route(Daemon& d, const WatchEvent& ev) {
  const DirWatch* dw = WatchOf(d.watches, ev.path);
  if (dw == nullptr) return;
  dw->debouncer->Handle(ev);
  // Removed or moved away: its journal entry goes.
  if ((ev.ops & (kOpRemove | kOpRename)) != 0 && d.catch_up) d.catch_up->Forget(ev.path);
}

// A file a scan found not finished in its present form goes down the road
// as if just written: the quiet period, then the upload. Not when a task
// is running for it as it stands (in flight or in back-off), nor a second
// timer when it has one.
bool OfferFound(Daemon& d, const std::string& path, const FileStamp& stamp) {
  if (d.running.Holds(path, stamp)) return false;
  const DirWatch* dw = WatchOf(d.watches, path);
  if (dw == nullptr) return false;
  dw->debouncer->Offer(path);
  return true;
}

std::vector<CatchUp::Dir> CatchUpDirs(const std::vector<DirWatch>& watches, const Config& cfg, const Uploader& up) {
  std::vector<CatchUp::Dir> dirs{{watches[0].clean_path, ".json", up.HeldDir(watches[0].clean_path)}};
  if (!cfg.pdf_dir.empty()) dirs.push_back({watches[1].clean_path, ".pdf", up.HeldDir(watches[1].clean_path)});
  return dirs;
}

// Reads the inotify fd in large chunks and routes every event; ends the loop
// when the stream ends. After a turn that found events it pauses a moment
// before it waits again: a burst's events then come in a few large reads
// rather than a wake-up for every file or two, and a file's quiet period
// starts at most that moment late. Idle, nothing wakes it; paused, nor do
// the events.
class EventReader {
 public:
  EventReader(Daemon& d, Watcher& w) : d_(d), w_(w), stream_(d.loop, w.Fd()), pause_(d.loop) {}
  ~EventReader() { stream_.release(); }  // the watcher owns the fd

  void Start() {
    stream_.async_wait(asio::posix::stream_descriptor::wait_read, [this](const boost::system::error_code& ec) {
      if (ec) {
        if (ec != asio::error::operation_aborted) d_.loop.stop();
        return;
      }
      bool found = false;
      if (!Drain(found)) {
        d_.loop.stop();
        return;
      }
      if (!found) {
        Start();
        return;
      }
      // Out of the reactor while paused: its registration is edge-triggered
      // whether a wait is pending or not, so every event a writer made
      // meanwhile would wake the loop for nothing.
      stream_.release();
      pause_.expires_after(kPause);
      pause_.async_wait([this](const boost::system::error_code& waited) {
        if (waited || cancelled_) return;
        boost::system::error_code ec;
        stream_.assign(w_.Fd(), ec);  // reports what arrived meanwhile
        if (ec) {
          d_.logger.Error("Watcher error", {{"error", ec.message()}});
          d_.loop.stop();
          return;
        }
        Start();
      });
    });
  }

  void Cancel() {
    cancelled_ = true;
    boost::system::error_code ignored;
    stream_.cancel(ignored);  // not open while paused
    pause_.cancel();
  }

 private:
  // False when the stream has ended; `found` when any event was read.
  // Gives way after a few reads, so that a signal is seen however fast
  // events come.
  bool Drain(bool& found) {
    for (int reads = 0; reads < kReadsPerTurn; ++reads) {
      ssize_t n = ::read(w_.Fd(), buf_.data(), buf_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN;
      }
      if (n == 0) return false;
      found = true;
      events_.clear();
      bool overflow = false;
      w_.Decode(buf_.data(), static_cast<size_t>(n), events_, overflow);
      if (overflow) d_.logger.Error("Watcher error", {{"error", "inotify event queue overflowed"}});
      for (const WatchEvent& ev : events_) Route(d_, ev);
      if (overflow && d_.catch_up) d_.catch_up->RequestScan();  // what the lost events named
    }
    return true;
  }

  static constexpr int kReadsPerTurn = 16;
  // Far below the quiet period; at the fastest writes seen, a few hundred
  // events, far below the kernel's queue.
  static constexpr std::chrono::milliseconds kPause{5};

  Daemon& d_;
  Watcher& w_;
  asio::posix::stream_descriptor stream_;
  asio::steady_timer pause_;
  bool cancelled_ = false;
  alignas(8) std::array<char, 64 * 1024> buf_;
  std::vector<WatchEvent> events_;
};

// Gives up, before any thread starts, what the road never needs: the
// watched directories stay readable, the quarantine and state directories
// writable, the API, a proxy and DNS reachable. False, after an ERROR
// record, when a layer the kernel has could not be applied.
bool ConfineDaemon(const Daemon& d, const Config& cfg, const std::string& state_dir) {
  if (ConfineOffRequested()) {
    d.logger.Warn("Confinement is off", {{"variable", kConfineEnv}});
    return true;
  }
  ConfinePlan plan;
  for (const DirWatch& dw : d.watches) {
    plan.paths.push_back({dw.clean_path, PathAccess::kReadTree, d.uploader->HeldDir(dw.clean_path)});
  }
  // The rules hold the directories there now (validation made them): one
  // removed later is not made again (the copy fails with an ERROR record),
  // and a link put in its place leads nowhere.
  std::vector<UniqueFd> held;
  auto writable = [&](const std::string& dir) {
    if (Result<UniqueFd> fd = OpenDir(dir)) {
      plan.paths.push_back({dir, PathAccess::kWriteTree, fd->Get()});
      held.push_back(std::move(*fd));
    }
  };
  if (!cfg.quarantine_dir.empty()) writable(CleanPath(cfg.quarantine_dir));
  if (d.catch_up) writable(state_dir);
  plan.connect_ports = ConnectPorts(cfg.api_url, ProxyEnvironment());
  plan.keep_capabilities.assign(std::begin(kDaemonCapabilities), std::end(kDaemonCapabilities));
  Result<ConfineReport> report = Confine(plan);
  if (!report) {
    d.logger.Error("Failed to confine the daemon", {{"error", report.error().Text()}});
    return false;
  }
  if (!report->missing.empty()) {
    d.logger.Warn("Confinement layer unavailable, running without it",
                  {{"layer", report->missing}, {"reason", report->missing_why}});
  }
  d.logger.Debug("Confined", {{"layers", report->applied}});
  return true;
}

// A burst of concurrent requests needs a descriptor each.
void RaiseOpenFileLimit() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// A burst allocates and frees thousands of small records: freed heap is kept
// for the next ones instead of being trimmed and faulted in again at every
// turn, and bodies up to a few MB come from the heap rather than a fresh
// mapping each. The HTTP client trims the heap once a burst is over.
void TuneHeap() {
  mallopt(M_TRIM_THRESHOLD, 16 << 20);  // NOLINT(concurrency-mt-unsafe): before any thread
  mallopt(M_TOP_PAD, 1 << 20);          // NOLINT(concurrency-mt-unsafe): before any thread
  mallopt(M_MMAP_THRESHOLD, 4 << 20);   // NOLINT(concurrency-mt-unsafe): before any thread
}

}  // namespace

int RunDaemon(const std::string& config_path, const std::string& state_dir, Logger& logger) {
  SetUpDaemonProcess(CoreDumpsRequested());
  // Every thread starts once the daemon has confined itself, and inherits
  // that; records are written at once until then.
  CloseThreadGate();
  // SIGINT and SIGTERM are read by the event loop from a signalfd and no
  // handler runs for them: they are blocked here, before any thread starts,
  // so every thread inherits the block. (Under ThreadSanitizer a handler
  // lost about one SIGTERM in ten: delivered to the main thread, it never
  // reached the handler.) Their default action is set in case whoever
  // started the daemon ignored them; it returns with the block lifted after
  // the first one, so that a second signal ends the process at once.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  ScopedSignalBlock shutdown_signals({SIGINT, SIGTERM});
  logger.Info("Starting yorv-connect daemon");
  Config cfg;
  if (!LoadValidatedConfig(config_path, cfg, logger)) return 1;
  RaiseOpenFileLimit();
  TuneHeap();

  Daemon d{.logger = logger};
  sigset_t shutdown_set;
  sigemptyset(&shutdown_set);
  sigaddset(&shutdown_set, SIGINT);
  sigaddset(&shutdown_set, SIGTERM);
  const int sig_fd = signalfd(-1, &shutdown_set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (sig_fd < 0) {
    logger.Error("Failed to watch for shutdown signals", {{"error", ErrnoText(errno)}});
    return 1;
  }
  asio::posix::stream_descriptor signals(d.loop, sig_fd);
  bool signalled = false;
  Result<std::unique_ptr<Uploader>> uploader =
      Uploader::Create(UploadPolicy::ForApi(cfg.api_url, cfg.api_key, cfg.quarantine_dir), logger);
  if (!uploader) {
    logger.Error("Failed to create uploader", {{"error", uploader.error().Text()}});
    return 1;
  }
  d.uploader = std::move(*uploader);
  d.watches = BuildDirWatches(d, cfg);
  Result<Watcher> watcher = Watcher::Open();
  if (!watcher) {
    logger.Error("Failed to create file watcher", {{"error", watcher.error().Text()}});
    return 1;
  }
  if (!WatchDirs(*watcher, d.watches, *d.uploader, logger)) return 1;
  LogWatchedDirs(d.watches, logger);
  // Once the watches are in place: a file written from here on has its event.
  if (cfg.catch_up) {
    d.catch_up = CatchUp::Open(
        state_dir, CatchUpDirs(d.watches, cfg, *d.uploader),
        [&d](const std::string& path, const FileStamp& stamp) { return OfferFound(d, path, stamp); }, logger);
    if (d.catch_up) d.catch_up->RequestScan();
  }
  if (!ConfineDaemon(d, cfg, state_dir)) return 1;
  OpenThreadGate();

  EventReader reader(d, *watcher);
  signals.async_wait(asio::posix::stream_descriptor::wait_read, [&](const boost::system::error_code& ec) {
    if (ec) return;
    signalled = true;
    d.stop.request_stop();  // aborts requests in flight at once
    logger.Info("Shutdown signal received. Gracefully shutting down...");
    // Taken from the queue, so that lifting the block does not deliver it
    // again; from here a further signal ends the process with its default
    // action.
    signalfd_siginfo info;
    while (::read(sig_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
    shutdown_signals.Restore();
    if (d.catch_up) d.catch_up->Stop();
    reader.Cancel();
    d.loop.stop();
  });
  reader.Start();
  RunLoggingPerTurn(d.loop);

  if (signalled) {
    d.tasks.WaitUntilEmpty();
    logger.Info("All uploads finished. Exiting.");
  }
  watcher->Close();
  d.stop.request_stop();
  // Tasks still running (the event stream ended) are cut off here.
  d.workers.Stop();
  d.workers.Join();
  return 0;
}

}  // namespace yorv
