#include "daemon/internal/debouncer.h"

#include <malloc.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "support/logger.h"

namespace yorv {

namespace asio = boost::asio;
using Clock = TimeSource::Clock;

namespace {
// After this many armings at once, the emptied tables are given back.
constexpr size_t kKeepAfterBurst = 1024;
// After a wake-up has fired what was due, the next one waits at least this
// long: files written a burst apart come due microseconds apart, and a
// wake-up each (a timer re-armed, the thread woken) cost more than the
// files. A file so waits at most this much beyond its quiet period, never
// less than the period.
constexpr std::chrono::milliseconds kWakeGap{5};
}  // namespace

// Every path's timer is a record; all of them share one wake-up, which
// waits for the earliest entry of a min-heap. A timer has at most one
// pending arming and one heap entry: a re-arm only moves the arming's due
// time, and an entry that comes up before its arming is due goes back into
// the heap at that time. So an event costs a lookup, memory follows the
// number of paths whatever the number of events, and a burst of thousands
// of files costs one timer wake-up per batch of due paths.
struct Debouncer::State : std::enable_shared_from_this<Debouncer::State> {
  struct Arming {
    std::string path;
    Clock::time_point due;
  };
  struct Entry {
    Clock::time_point at;  // never later than its arming's due time
    uint64_t timer;
  };
  static bool Later(const Entry& a, const Entry& b) { return a.at > b.at; }

  State(const asio::any_io_executor& ex, std::chrono::milliseconds delay, Handler handler, Logger& logger,
        TimeSource& time)
      : delay(delay), handler(std::move(handler)), timers(ex), logger(logger), time(time) {}

  const std::chrono::milliseconds delay;
  const Handler handler;
  const asio::any_io_executor timers;
  Logger& logger;
  TimeSource& time;

  mutable std::mutex mu;
  bool wake_armed = false;  // a wake-up is pending
  bool firing = false;
  uint64_t next_timer = 1;
  size_t peak = 0;  // most armings pending at once since the tables were last emptied
  // A path's timer while its entry exists: from its first event until its
  // callback has returned with no arming pending.
  std::unordered_map<std::string, uint64_t> by_path;
  std::unordered_map<uint64_t, Arming> pending;  // timer -> its arming
  std::vector<Entry> heap;                       // one entry per pending arming

  // Under mu.
  void Arm(uint64_t timer, const std::string& path) {
    const Clock::time_point due = time.Now() + delay;
    auto [it, added] = pending.try_emplace(timer);
    it->second.due = due;
    if (!added) return;  // its entry is queued already, at or before `due`
    it->second.path = path;
    heap.push_back({due, timer});
    std::push_heap(heap.begin(), heap.end(), Later);
    peak = std::max(peak, heap.size());
    // A new entry is never earlier than the one the wake-up waits for.
    if (!wake_armed && !firing) ArmWake();
  }

  // Under mu, with a non-empty heap: at the earliest entry, or at
  // `not_before` when that is later.
  void ArmWake(Clock::time_point not_before = {}) {
    wake_armed = true;
    time.CallAt(timers, std::max(heap.front().at, not_before), [self = shared_from_this()] { self->FireDue(); });
  }

  void FireDue() {
    std::unique_lock<std::mutex> lock(mu);
    wake_armed = false;
    firing = true;
    const Clock::time_point now = time.Now();
    while (!heap.empty() && heap.front().at <= now) {
      std::pop_heap(heap.begin(), heap.end(), Later);
      const uint64_t timer = heap.back().timer;
      heap.pop_back();
      auto it = pending.find(timer);
      if (it->second.due > now) {  // re-armed since it was queued
        heap.push_back({it->second.due, timer});
        std::push_heap(heap.begin(), heap.end(), Later);
        continue;
      }
      const std::string path = std::move(it->second.path);
      pending.erase(it);
      lock.unlock();
      logger.Info("Debouncer: File event triggered", {{"file", path}});
      handler(path);
      lock.lock();
      // An event during the callback re-armed this timer: the path keeps it,
      // so later events move that one timer rather than start a second.
      if (!pending.contains(timer)) by_path.erase(path);
    }
    firing = false;
    if (!heap.empty()) {
      ArmWake(now + kWakeGap);
      return;
    }
    if (by_path.empty() && peak > kKeepAfterBurst) {
      // Nothing pending after a burst: its tables and the heap it freed are
      // handed back, as the HTTP client does after a burst; events wait for
      // the lock only while the tables are swapped out.
      peak = 0;
      {
        std::vector<Entry> old_heap;
        std::unordered_map<uint64_t, Arming> old_pending;
        std::unordered_map<std::string, uint64_t> old_by_path;
        old_heap.swap(heap);
        old_pending.swap(pending);
        old_by_path.swap(by_path);
        lock.unlock();
      }
      malloc_trim(0);
    }
  }
};

Debouncer::Debouncer(const asio::any_io_executor& timers, std::chrono::milliseconds delay, Handler handler,
                     Logger& logger, TimeSource& time)
    : state_(std::make_shared<State>(timers, delay, std::move(handler), logger, time)) {}

void Debouncer::Handle(const WatchEvent& event) {
  if ((event.ops & (kOpCreate | kOpWrite)) == 0) return;
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mu);
  auto [it, added] = s.by_path.try_emplace(event.path, 0);
  if (added) {
    it->second = s.next_timer++;
    s.logger.Debug("Debouncer: new timer", {{"file", event.path}});
  } else {
    s.logger.Debug("Debouncer: reset timer", {{"file", event.path}});
  }
  s.Arm(it->second, event.path);
}

void Debouncer::Offer(const std::string& path) {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mu);
  auto [it, added] = s.by_path.try_emplace(path, 0);
  if (!added) return;
  it->second = s.next_timer++;
  s.logger.Debug("Debouncer: new timer", {{"file", path}});
  s.Arm(it->second, path);
}

size_t Debouncer::TrackedPaths() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->by_path.size();
}

size_t Debouncer::QueuedArmings() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->heap.size();
}

}  // namespace yorv
