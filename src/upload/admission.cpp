#include "upload/admission.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace yorv {

namespace asio = boost::asio;

size_t NextSlotLimit(size_t limit, size_t max, bool waiting, size_t answered, std::chrono::nanoseconds total,
                     std::chrono::nanoseconds window) {
  if (!waiting) return limit;
  if (answered > 0 && total <= window * static_cast<long>(answered)) return limit;
  return std::min(max, limit * 2);
}

struct Admission::State : std::enable_shared_from_this<Admission::State> {
  struct Waiter {
    CancelContext* ctx = nullptr;
    uint64_t cancelId = 0;
    std::function<void(bool)> resume;  // posts to the waiting coroutine
  };

  State(size_t initial, size_t max, std::chrono::milliseconds window)
      : initial(initial), max(max), window(window), limit(initial) {}

  const size_t initial;
  const size_t max;
  const std::chrono::milliseconds window;

  mutable std::mutex mu;
  size_t limit;
  size_t holders = 0;
  size_t answered = 0;  // in the current window
  std::chrono::nanoseconds answerTime{0};
  bool windowRunning = false;
  uint64_t nextId = 1;
  std::map<uint64_t, Waiter> waiters;  // by arrival

  // Under mu: hands free slots to the longest waiting.
  void GrantLocked(std::vector<Waiter>& out) {
    while (!waiters.empty() && holders < limit) {
      out.push_back(std::move(waiters.begin()->second));
      waiters.erase(waiters.begin());
      ++holders;
    }
  }

  static void Resume(std::vector<Waiter>& granted) {
    for (Waiter& w : granted) {
      w.ctx->RemoveOnCancel(w.cancelId);
      w.resume(true);
    }
  }

  void CancelWaiter(uint64_t id) {
    std::function<void(bool)> resume;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = waiters.find(id);
      if (it == waiters.end()) return;  // granted meanwhile
      resume = std::move(it->second.resume);
      waiters.erase(it);
    }
    resume(false);
  }

  void ArmWindow(std::shared_ptr<asio::steady_timer> timer) {
    timer->expires_after(window);
    timer->async_wait([self = shared_from_this(), timer](const boost::system::error_code& ec) {
      if (!ec) self->EndWindow(timer);
    });
  }

  void EndWindow(const std::shared_ptr<asio::steady_timer>& timer) {
    std::vector<Waiter> granted;
    bool again;
    {
      std::lock_guard<std::mutex> lock(mu);
      limit = NextSlotLimit(limit, max, !waiters.empty(), answered, answerTime, window);
      answered = 0;
      answerTime = {};
      GrantLocked(granted);
      again = !waiters.empty();
      windowRunning = again;
    }
    Resume(granted);
    if (again) ArmWindow(timer);
  }
};

Admission::Admission(SlotLimits l)
    : state_(std::make_shared<State>(std::max<size_t>(1, l.initial), std::max(l.initial, l.max), l.window)) {}

Admission::~Admission() = default;

namespace {

// Not a coroutine itself: the initiation lives in the returned awaitable,
// not in a coroutine frame's temporaries.
asio::awaitable<bool> WaitForSlot(std::shared_ptr<Admission::State> s, CancelContext& ctx) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [s, &ctx](auto handler) {
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        auto tracked = asio::prefer(ex, asio::execution::outstanding_work.tracked);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        std::function<void(bool)> resume = [h, tracked](bool ok) {
          asio::post(tracked, [h, ok]() mutable { (*h)(ok); });
        };
        uint64_t id;
        {
          std::lock_guard<std::mutex> lock(s->mu);
          id = s->nextId++;
        }
        // Registered before the waiter is visible; a cancellation from here
        // on finds it (the flag is set before callbacks take our lock).
        const uint64_t cancelId = ctx.OnCancel([s, id] { s->CancelWaiter(id); });
        if (cancelId == 0) {
          resume(false);
          return;
        }
        enum { kWait, kGranted, kCancelled } outcome = kWait;
        bool startWindow = false;
        {
          std::lock_guard<std::mutex> lock(s->mu);
          if (ctx.Cancelled()) {
            outcome = kCancelled;
          } else if (s->waiters.empty() && s->holders < s->limit) {
            ++s->holders;
            outcome = kGranted;
          } else {
            s->waiters.emplace(id, Admission::State::Waiter{&ctx, cancelId, resume});
            if (!s->windowRunning) {
              s->windowRunning = true;
              s->answered = 0;
              s->answerTime = {};
              startWindow = true;
            }
          }
        }
        if (outcome != kWait) {
          ctx.RemoveOnCancel(cancelId);
          resume(outcome == kGranted);
          return;
        }
        if (startWindow) s->ArmWindow(std::make_shared<asio::steady_timer>(ex));
      },
      asio::use_awaitable);
}

}  // namespace

asio::awaitable<bool> Admission::Acquire(CancelContext& ctx) {
  if (ctx.Cancelled()) co_return false;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->waiters.empty() && state_->holders < state_->limit) {
      ++state_->holders;
      co_return true;
    }
  }
  co_return co_await WaitForSlot(state_, ctx);
}

void Admission::Release() {
  std::vector<State::Waiter> granted;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    --state_->holders;
    state_->GrantLocked(granted);
    if (state_->holders == 0 && state_->waiters.empty()) state_->limit = state_->initial;
  }
  State::Resume(granted);
}

void Admission::Answered(std::chrono::nanoseconds took) {
  std::lock_guard<std::mutex> lock(state_->mu);
  ++state_->answered;
  state_->answerTime += took;
}

size_t Admission::Limit() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->limit;
}

size_t Admission::Holders() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->holders;
}

size_t Admission::Waiting() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->waiters.size();
}

}  // namespace yorv
