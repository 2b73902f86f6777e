#include "daemon/debouncer.h"

#include <boost/asio/steady_timer.hpp>

#include <mutex>
#include <unordered_map>

#include "support/logger.h"

namespace yorv {

namespace asio = boost::asio;

struct Debouncer::State : std::enable_shared_from_this<Debouncer::State> {
  asio::any_io_executor executor;
  std::chrono::milliseconds delay;
  Handler handler;
  mutable std::mutex mu;
  // A timer stays alive while a wait on it is pending, even once its entry
  // is gone: a timer re-armed during its callback still fires.
  std::unordered_map<std::string, std::shared_ptr<asio::steady_timer>> timers;

  void Arm(const std::shared_ptr<asio::steady_timer>& timer, const std::string& path) {
    timer->expires_after(delay);
    timer->async_wait([self = shared_from_this(), timer, path](const boost::system::error_code& ec) {
      if (ec) return;  // superseded by a re-arm
      self->Fire(path);
    });
  }

  void Fire(const std::string& path) {
    logger().Info("Debouncer: File event triggered", {{"file", path}});
    handler(path);
    std::lock_guard<std::mutex> lock(mu);
    timers.erase(path);
  }
};

std::shared_ptr<Debouncer> NewDebouncer(asio::any_io_executor timers, std::chrono::milliseconds delay,
                                        Debouncer::Handler handler) {
  auto state = std::make_shared<Debouncer::State>();
  state->executor = std::move(timers);
  state->delay = delay;
  state->handler = std::move(handler);
  return std::shared_ptr<Debouncer>(new Debouncer(std::move(state)));
}

void Debouncer::Handle(const WatchEvent& event) {
  if ((event.ops & (kOpCreate | kOpWrite)) == 0) return;
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.timers.find(event.path);
  if (it != s.timers.end()) {
    s.Arm(it->second, event.path);
    logger().Debug("Debouncer: reset timer", {{"file", event.path}});
    return;
  }
  logger().Debug("Debouncer: new timer", {{"file", event.path}});
  auto timer = std::make_shared<asio::steady_timer>(s.executor);
  s.timers.emplace(event.path, timer);
  s.Arm(timer, event.path);
}

size_t Debouncer::TrackedPaths() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->timers.size();
}

}  // namespace yorv
