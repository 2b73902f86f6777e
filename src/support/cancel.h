// A cancellable context: cancelled once, observed by polling or by
// callbacks (an in-flight request registers one to abort itself).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace yorv {

class CancelContext {
 public:
  // The text of the cancellation error.
  static constexpr const char* kCanceledText = "context canceled";

  bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Cancels and runs the registered callbacks (once; later calls do nothing).
  void Cancel();

  // Runs `fn` on cancellation, or at once when already cancelled (then 0 is
  // returned). Callbacks run on the cancelling thread, outside the lock.
  uint64_t OnCancel(std::function<void()> fn);
  void RemoveOnCancel(uint64_t id);

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::function<void()>> callbacks_;
};

}  // namespace yorv
