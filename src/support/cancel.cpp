/*
 * Runs registered callbacks on the first Cancel, or at once in OnCancel when the cancellation came
 * first; one mutex orders the two.
 */
#include "support/cancel.h"

namespace yorv {

void CancelContext::Cancel() {
  std::map<uint64_t, std::function<void()>> run;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (cancelled_.load(std::memory_order_relaxed)) return;
    cancelled_.store(true, std::memory_order_release);
    // Taken out under the lock but run after it, so a callback may call these methods without
    // deadlock.
    run.swap(callbacks_);
  }
  for (auto& [id, fn] : run) fn();
}

uint64_t CancelContext::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!cancelled_.load(std::memory_order_relaxed)) {
      uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void CancelContext::RemoveOnCancel(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  callbacks_.erase(id);
}

}  // namespace yorv
