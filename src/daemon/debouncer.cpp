#include "daemon/debouncer.h"

#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "support/logger.h"

namespace yorv {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Every path's timer is a record; all of them share one asio timer. The
// delay is the same for every arming, so armings expire in the order they
// were made: a queue, whose head the asio timer waits for. A re-arm pushes a
// new arming and makes the older one stale. A burst of thousands of files
// thus costs one timer wake-up per batch of due paths, not a timer and a
// cancelled wait per event.
struct Debouncer::State : std::enable_shared_from_this<Debouncer::State> {
  struct Arming {
    Clock::time_point due;
    std::string path;
    uint64_t timer;  // which path timer
    uint64_t seq;    // stale unless it is that timer's latest arming
  };

  State(asio::any_io_executor ex, std::chrono::milliseconds delay, Handler handler)
      : delay(delay), handler(std::move(handler)), wake(std::move(ex)) {}

  const std::chrono::milliseconds delay;
  const Handler handler;

  mutable std::mutex mu;
  asio::steady_timer wake;  // touched only under mu
  bool wakeArmed = false;
  bool firing = false;
  uint64_t nextTimer = 1;
  uint64_t nextSeq = 1;
  // A path's timer while its entry exists. A timer re-armed during its
  // callback still fires once more after the entry was removed.
  std::unordered_map<std::string, uint64_t> byPath;
  std::unordered_map<uint64_t, uint64_t> latest;  // timer -> its pending arming
  std::deque<Arming> queue;

  // Under mu.
  void Arm(uint64_t timer, const std::string& path) {
    const uint64_t seq = nextSeq++;
    latest[timer] = seq;
    queue.push_back({Clock::now() + delay, path, timer, seq});
    if (!wakeArmed && !firing) ArmWake();
  }

  // Under mu, with a non-empty queue.
  void ArmWake() {
    wakeArmed = true;
    wake.expires_at(queue.front().due);
    wake.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->FireDue();
    });
  }

  void FireDue() {
    std::unique_lock<std::mutex> lock(mu);
    wakeArmed = false;
    firing = true;
    const Clock::time_point now = Clock::now();
    while (!queue.empty() && queue.front().due <= now) {
      Arming a = std::move(queue.front());
      queue.pop_front();
      auto it = latest.find(a.timer);
      if (it == latest.end() || it->second != a.seq) continue;  // re-armed since
      latest.erase(it);
      lock.unlock();
      logger().Info("Debouncer: File event triggered", {{"file", a.path}});
      handler(a.path);
      lock.lock();
      byPath.erase(a.path);
    }
    firing = false;
    if (!queue.empty()) ArmWake();
  }
};

std::shared_ptr<Debouncer> NewDebouncer(asio::any_io_executor timers, std::chrono::milliseconds delay,
                                        Debouncer::Handler handler) {
  auto state = std::make_shared<Debouncer::State>(std::move(timers), delay, std::move(handler));
  return std::shared_ptr<Debouncer>(new Debouncer(std::move(state)));
}

void Debouncer::Handle(const WatchEvent& event) {
  if ((event.ops & (kOpCreate | kOpWrite)) == 0) return;
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mu);
  auto [it, added] = s.byPath.try_emplace(event.path, 0);
  if (added) {
    it->second = s.nextTimer++;
    logger().Debug("Debouncer: new timer", {{"file", event.path}});
  } else {
    logger().Debug("Debouncer: reset timer", {{"file", event.path}});
  }
  s.Arm(it->second, event.path);
}

size_t Debouncer::TrackedPaths() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->byPath.size();
}

}  // namespace yorv
