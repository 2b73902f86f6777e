// Turns a burst of create/write events for one path into a single call of
// the handler, `delay` after the last event. Timers run on the given
// executor, off the event loop; the handler runs without the lock held.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "daemon/watcher.h"

namespace yorv {

class Debouncer {
 public:
  using Handler = std::function<void(const std::string& path)>;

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
  friend std::shared_ptr<Debouncer> NewDebouncer(const boost::asio::any_io_executor&, std::chrono::milliseconds,
                                                 Handler);
  struct State;
  explicit Debouncer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

std::shared_ptr<Debouncer> NewDebouncer(const boost::asio::any_io_executor& timers, std::chrono::milliseconds delay,
                                        Debouncer::Handler handler);

}  // namespace yorv
