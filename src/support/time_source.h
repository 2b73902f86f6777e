// Where the parts that wait take their time from: the steady clock and
// Asio's timers in the daemon, a clock the test steps in tests
// (support/testing/manual_time.h).
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>

namespace yorv {

class TimeSource {
 public:
  using Clock = std::chrono::steady_clock;

  TimeSource() = default;
  TimeSource(const TimeSource&) = delete;
  TimeSource& operator=(const TimeSource&) = delete;
  virtual ~TimeSource() = default;

  virtual Clock::time_point Now() const = 0;
  // Calls `due` once, at or after `at`, on `ex`; any thread. The call
  // cannot be taken back: `due` keeps alive what it needs.
  virtual void CallAt(const boost::asio::any_io_executor& ex, Clock::time_point at, std::function<void()> due) = 0;
};

// The steady clock, and a steady_timer per call.
TimeSource& SteadyTime();

}  // namespace yorv
