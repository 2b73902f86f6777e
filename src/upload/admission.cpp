/*
 * Rations two things among coroutines, slots under a limit that can grow and bytes under a fixed
 * budget, in order of arrival. A caller first tries to be served under the mutex and otherwise
 * goes through WaitFor into a queue in the shared State. Release, ReturnBytes, the end of a window
 * or a stop request takes it out again. While slot waiters remain, one window follows another, and
 * the times passed to Answered decide whether the limit doubles. Waiters leave their queue under
 * the mutex but are resumed after it is unlocked.
 */
#include "upload/internal/admission.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace yorv {

namespace asio = boost::asio;

// Compares the total with window times count, which tests the mean answer time without a rounding
// division. With a 25 ms window and 10 answers, 250 ms keeps the limit and one nanosecond more
// doubles it. A limit of 600 with a maximum of 1024 becomes 1024, not 1200.
size_t NextSlotLimit(size_t limit, size_t max, bool waiting, size_t answered, std::chrono::nanoseconds total,
                     std::chrono::nanoseconds window) {
  if (!waiting) return limit;
  if (answered > 0 && total <= window * static_cast<long>(answered)) return limit;
  return std::min(max, limit * 2);
}

struct Admission::State : std::enable_shared_from_this<Admission::State> {
  struct Waiter {
    std::unique_ptr<OnStop> on_stop;   // ends the wait on a stop request
    std::function<void(bool)> resume;  // posts to the waiting coroutine
    uint64_t bytes = 0;                // for a waiter for bytes
  };

  State(size_t initial, size_t max, std::chrono::milliseconds window, uint64_t budget, TimeSource& time)
      : initial(initial), max(max), window(window), budget(budget), time(time), limit(initial) {}

  const size_t initial;
  const size_t max;
  const std::chrono::milliseconds window;
  const uint64_t budget;
  TimeSource& time;

  mutable std::mutex mu;
  size_t limit;
  // Counts a slot from the moment it is granted, even if its coroutine has not resumed yet.
  size_t holders = 0;
  size_t answered = 0;  // in the current window
  std::chrono::nanoseconds answer_time{0};
  // Stays true from the first queued slot waiter until a window ends with the queue empty, so that
  // two windows never run at once.
  bool window_running = false;
  // Shared by both queues, so an id names one waiter and CancelWaiter needs no hint which queue to
  // search.
  uint64_t next_id = 1;
  std::map<uint64_t, Waiter> waiters;  // by arrival
  uint64_t bytes_held = 0;
  std::map<uint64_t, Waiter> byte_waiters;  // by arrival

  // Under mu: hands free slots to the longest waiting.
  void GrantLocked(std::vector<Waiter>& out) {
    while (!waiters.empty() && holders < limit) {
      out.push_back(std::move(waiters.begin()->second));
      waiters.erase(waiters.begin());
      // Counted here on the waiter's behalf, or a newcomer could take the same slot before the
      // waiter runs.
      ++holders;
    }
  }

  // Within the budget, or alone.
  bool BytesFitLocked(uint64_t n) const { return bytes_held == 0 || n <= budget - std::min(budget, bytes_held); }

  // Under mu: hands bytes to the longest waiting while theirs fit.
  void GrantBytesLocked(std::vector<Waiter>& out) {
    // Stops at the first need that does not fit, so small ones cannot starve a large one. With a
    // budget of 100, 40 held and 30, 20 and 60 waiting, the first two go, making 90, and the 60
    // stays.
    while (!byte_waiters.empty() && BytesFitLocked(byte_waiters.begin()->second.bytes)) {
      bytes_held += byte_waiters.begin()->second.bytes;
      out.push_back(std::move(byte_waiters.begin()->second));
      byte_waiters.erase(byte_waiters.begin());
    }
  }

  // Call without mu: destroying on_stop waits for a callback running on another thread, and that
  // callback may itself be waiting for mu in CancelWaiter.
  static void Resume(std::vector<Waiter>& granted) {
    for (Waiter& w : granted) {
      w.on_stop.reset();
      w.resume(true);
    }
  }

  // Runs as the waiter's own OnStop, which it destroys (as the standard
  // allows); `s`, a copy, keeps the state alive meanwhile.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): see above
  static void CancelWaiter(std::shared_ptr<State> s, uint64_t id) {
    Waiter w;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      std::map<uint64_t, Waiter>& queue = s->waiters.contains(id) ? s->waiters : s->byte_waiters;
      auto it = queue.find(id);
      // Whoever removes the entry under mu resumes the waiter, so a grant and a stop that race
      // cannot both do it.
      if (it == queue.end()) return;  // granted meanwhile
      w = std::move(it->second);
      queue.erase(it);
    }
    w.resume(false);
  }

  void ArmWindow(const asio::any_io_executor& ex) {
    // The callback owns a reference, so the state outlives the Admission while a window is
    // pending.
    time.CallAt(ex, time.Now() + window, [self = shared_from_this(), ex] { self->EndWindow(ex); });
  }

  void EndWindow(const asio::any_io_executor& ex) {
    std::vector<Waiter> granted;
    bool again;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Must come before GrantLocked, which may empty the queue and hide that somebody was
      // waiting.
      limit = NextSlotLimit(limit, max, !waiters.empty(), answered, answer_time, window);
      answered = 0;
      answer_time = {};
      GrantLocked(granted);
      again = !waiters.empty();
      // Set under the same lock as the check, so a waiter arriving right after it sees whether it
      // has to start a window itself.
      window_running = again;
    }
    Resume(granted);
    if (again) ArmWindow(ex);
  }
};

Admission::Admission(SlotLimits l, TimeSource& time)
    : state_(std::make_shared<State>(std::max<size_t>(1, l.initial), std::max(l.initial, l.max), l.window, l.bytes,
                                     time)) {}

Admission::~Admission() = default;

namespace {

// Waits for a slot, or with `bytes` > 0 for that many bytes. Not a
// coroutine itself: the initiation lives in the returned awaitable, not in
// a coroutine frame's temporaries.
// NOLINTNEXTLINE(performance-unnecessary-value-param): a coroutine keeps its own copy
asio::awaitable<bool> WaitFor(std::shared_ptr<Admission::State> s, std::stop_token stop, uint64_t bytes) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [s, stop = std::move(stop), bytes](auto handler) {
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        // Tracked work keeps an io_context's run() from returning while the coroutine is only
        // waiting here.
        auto tracked = asio::prefer(ex, asio::execution::outstanding_work.tracked);
        // The handler can only be moved, while std::function needs something copyable, hence the
        // shared pointer.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        std::function<void(bool)> resume = [h, tracked](bool ok) {
          // Posted, so the coroutine never continues inside the call that granted or cancelled it.
          asio::post(tracked, [h, ok]() mutable { (*h)(ok); });
        };
        uint64_t id;
        {
          std::lock_guard<std::mutex> lock(s->mu);
          id = s->next_id++;
        }
        // Registered before the waiter is visible; a stop from here on finds
        // it (the flag is set before callbacks take our lock), and one that
        // came first is seen under the lock below.
        auto on_stop = std::make_unique<OnStop>(stop, [s, id] { Admission::State::CancelWaiter(s, id); });
        enum { kWait, kGranted, kCancelled } outcome = kWait;
        bool start_window = false;
        {
          std::lock_guard<std::mutex> lock(s->mu);
          if (stop.stop_requested()) {
            outcome = kCancelled;
          } else if (bytes > 0) {
            // Tried again although the caller just failed: what it needed may have been returned
            // in between, and then nothing might come later to wake it.
            if (s->byte_waiters.empty() && s->BytesFitLocked(bytes)) {
              s->bytes_held += bytes;
              outcome = kGranted;
            } else {
              s->byte_waiters.emplace(id, Admission::State::Waiter{std::move(on_stop), resume, bytes});
            }
          } else if (s->waiters.empty() && s->holders < s->limit) {
            ++s->holders;
            outcome = kGranted;
          } else {
            s->waiters.emplace(id, Admission::State::Waiter{std::move(on_stop), resume});
            if (!s->window_running) {
              s->window_running = true;
              // Answers are also counted while no window runs; those must not weigh in this one.
              s->answered = 0;
              s->answer_time = {};
              start_window = true;
            }
          }
        }
        if (outcome != kWait) {
          // Only after the lock is released, for the same reason as in Resume.
          on_stop.reset();
          resume(outcome == kGranted);
          return;
        }
        if (start_window) s->ArmWindow(ex);
      },
      asio::use_awaitable);
}

}  // namespace

// True means the caller owes exactly one Release; false means it holds nothing. The lock ends
// before the co_await, since the coroutine may resume on another thread.
asio::awaitable<bool> Admission::Acquire(std::stop_token stop) {
  if (stop.stop_requested()) co_return false;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // A free slot is not enough: with others queued, taking it would overtake them.
    if (state_->waiters.empty() && state_->holders < state_->limit) {
      ++state_->holders;
      co_return true;
    }
  }
  co_return co_await WaitFor(state_, stop, 0);
}

void Admission::Release() {
  std::vector<State::Waiter> granted;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    --state_->holders;
    state_->GrantLocked(granted);
    // Once idle, what was learned about the load is dropped and growth starts over from the
    // initial limit.
    if (state_->holders == 0 && state_->waiters.empty()) state_->limit = state_->initial;
  }
  State::Resume(granted);
}

bool Admission::TryTakeBytes(uint64_t n) {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (!state_->byte_waiters.empty() || !state_->BytesFitLocked(n)) return false;
  state_->bytes_held += n;
  return true;
}

asio::awaitable<bool> Admission::TakeBytes(std::stop_token stop, uint64_t n) {
  if (stop.stop_requested()) co_return false;
  // Zero must not reach WaitFor, where it means a wait for a slot. TryTakeBytes alone would not
  // prevent that, as it refuses even zero while others wait.
  if (n == 0 || TryTakeBytes(n)) co_return true;
  co_return co_await WaitFor(state_, stop, n);
}

void Admission::ReturnBytes(uint64_t n) {
  std::vector<State::Waiter> granted;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->bytes_held -= n;
    state_->GrantBytesLocked(granted);
  }
  State::Resume(granted);
}

// Changes no limit by itself; the sums are read when the window ends.
void Admission::Answered(std::chrono::nanoseconds took) {
  std::lock_guard<std::mutex> lock(state_->mu);
  ++state_->answered;
  state_->answer_time += took;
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

uint64_t Admission::BytesHeld() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->bytes_held;
}

size_t Admission::BytesWaiting() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->byte_waiters.size();
}

// Overwrites held_, so the guard must hold nothing when this is called. Zero succeeds even while
// others wait, and a refusal leaves held_ as it was.
bool BytesGuard::TryTake(uint64_t n) {
  if (n > 0 && !a_->TryTakeBytes(n)) return false;
  held_ = n;
  return true;
}

asio::awaitable<bool> BytesGuard::Take(std::stop_token stop, uint64_t n) {
  // Not in a condition: built by g++ 12, that crashed.
  const bool taken = co_await a_->TakeBytes(stop, n);
  // A cancelled wait took nothing, so there must be nothing to give back.
  if (taken) held_ = n;
  co_return taken;
}

void BytesGuard::ShrinkTo(uint64_t n) {
  // Also keeps the subtraction below from wrapping. Shrinking 90 to 15 returns 75.
  if (n >= held_) return;
  a_->ReturnBytes(held_ - n);
  held_ = n;
}

}  // namespace yorv
