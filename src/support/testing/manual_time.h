// For tests: a TimeSource whose time moves only when the test advances it.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "support/time_source.h"

namespace yorv {

// Calls come due only in Advance(), which runs them on its own thread, each
// at its time, in order of time (in order of arrival at one time): the
// executor a call names is not used.
class ManualTime final : public TimeSource {
 public:
  Clock::time_point Now() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }

  void CallAt(const boost::asio::any_io_executor& /*ex*/, Clock::time_point at, std::function<void()> due) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.emplace(at, std::move(due));
  }

  // Moves the time on by `step`; a call due meanwhile runs with the time
  // set to its own, including one it makes for that span.
  void Advance(Clock::duration step) {
    std::unique_lock<std::mutex> lock(mu_);
    const Clock::time_point until = now_ + step;
    while (!calls_.empty() && calls_.begin()->first <= until) {
      auto first = calls_.begin();
      now_ = std::max(now_, first->first);
      std::function<void()> due = std::move(first->second);
      calls_.erase(first);
      lock.unlock();
      due();
      lock.lock();
    }
    now_ = std::max(now_, until);  // another thread may have advanced it meanwhile
  }

  size_t PendingCalls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_.size();
  }

 private:
  mutable std::mutex mu_;
  // Far from the clock's epoch, as a steady clock's time is.
  Clock::time_point now_ = Clock::time_point{} + std::chrono::hours(1000);
  std::multimap<Clock::time_point, std::function<void()>> calls_;
};

}  // namespace yorv
