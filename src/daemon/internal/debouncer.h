// Turns a burst of create/write events for one path into a single call of
// the handler, `delay` after the last event. Timers run on the given
// executor, off the event loop; the handler runs without the lock held.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "daemon/internal/watcher.h"
#include "support/time_source.h"

namespace yorv {

class Logger;

class Debouncer {
 public:
  using Handler = std::function<void(const std::string& path)>;

  // Timers of `time` run on `timers`; `handler` is called `delay` after a
  // path's last event. Records go to `logger`, which outlives the timers.
  Debouncer(const boost::asio::any_io_executor& timers, std::chrono::milliseconds delay, Handler handler,
            Logger& logger, TimeSource& time = SteadyTime());
  Debouncer(Debouncer&&) noexcept = default;
  Debouncer& operator=(Debouncer&&) noexcept = default;
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;
  ~Debouncer() = default;

  // Handle() starts the path's timer or re-arms it: whether it is pending or
  // has fired and its callback is running (the callback then runs once more,
  // `delay` after the last event; the path keeps its one timer). Events
  // without create or write are ignored.
  void Handle(const WatchEvent& event);
  // Starts the path's timer as a create event would, unless the path has
  // one already (pending, or with its callback running): what a scan finds
  // is handled once, not once more.
  void Offer(const std::string& path);

  size_t TrackedPaths() const;
  // Armings waiting to expire: at most one per path timer, however many
  // events re-armed it.
  size_t QueuedArmings() const;

 private:
  struct State;
  // Shared with the timer's pending wait, which may outlive the debouncer.
  std::shared_ptr<State> state_;
};

}  // namespace yorv
