// How many uploads hold a request slot at once, and how many bytes they
// hold. A task takes a slot before it reads its file, so a burst of
// thousands of files waits as small records instead of built bodies, and a
// fast server is served over a few dozen warm connections. The limit starts
// low and doubles, up to `max`, whenever a window passes with tasks waiting
// and no request answered, or answered requests that took longer than a
// window on average (a distant, slow or silent server): such a server still
// gets every request in flight within a few windows, while time the tasks
// spend queued here does not count. It drops back once nothing holds or
// waits.
//
// Holding a slot, a task also takes the bytes its attempt will hold at most
// (a file being mapped, a body in flight) before it reads anything: all
// holders together keep within a byte budget, first come first served, and
// a task that needs more than the whole budget goes alone.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "support/cancel.h"
#include "support/time_source.h"

namespace yorv {

// The limit for the next window: doubled (capped at `max`) when tasks still
// wait and the window saw no answer, or answers slower than the window on
// average (`total` is the sum of their times).
size_t NextSlotLimit(size_t limit, size_t max, bool waiting, size_t answered, std::chrono::nanoseconds total,
                     std::chrono::nanoseconds window);

struct SlotLimits {
  size_t initial = 64;  // a few dozen keep a fast receiver busy
  size_t max = 1024;    // the HTTP client's own limit
  // Long enough for 64 uploads of a few hundred KB on a local link, so a
  // bandwidth-bound burst does not open connections that cannot help.
  std::chrono::milliseconds window{50};
  // Bytes held at once by all holders; four 16 MiB bodies.
  uint64_t bytes = uint64_t(64) << 20;
  // Uploads that stream a file (PDFs) at once, whatever the limit above:
  // they are bound by bandwidth, which more connections do not add to, while
  // they would make the limit grow (a window passes without answers). 100
  // PDFs of 4 MiB to a local receiver went faster on 16 than on 64, and each
  // holds an engine buffer while it goes.
  size_t streams = 16;
};

class Admission {
 public:
  // The window's time comes from `time`.
  explicit Admission(SlotLimits limits, TimeSource& time = SteadyTime());
  ~Admission();
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // Waits for a slot, first come first served; false when `stop` was
  // cancelled first (also while waiting). The window timer runs on the
  // awaiting coroutine's executor, only while tasks wait.
  boost::asio::awaitable<bool> Acquire(std::stop_token stop);
  // Frees a slot taken by a successful Acquire.
  void Release();
  // A request got its answer (or its error) after `took`; any thread.
  void Answered(std::chrono::nanoseconds took);

  // Takes `n` bytes of the budget at once, when no one waits for bytes and
  // they fit (or nothing is held); any thread.
  bool TryTakeBytes(uint64_t n);
  // Waits for `n` bytes, first come first served; false when `stop` was
  // cancelled first (also while waiting).
  boost::asio::awaitable<bool> TakeBytes(std::stop_token stop, uint64_t n);
  // Gives back bytes taken; any thread.
  void ReturnBytes(uint64_t n);

  size_t Limit() const;
  size_t Holders() const;
  size_t Waiting() const;
  uint64_t BytesHeld() const;
  size_t BytesWaiting() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Holds a slot until destroyed.
class SlotGuard {
 public:
  explicit SlotGuard(Admission& a) : a_(&a) {}
  ~SlotGuard() { a_->Release(); }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;

 private:
  Admission* a_;
};

// Holds bytes of an Admission's budget until destroyed. Used by one thread
// at a time.
class BytesGuard {
 public:
  explicit BytesGuard(Admission& a) : a_(&a) {}
  ~BytesGuard() {
    if (held_ > 0) a_->ReturnBytes(held_);
  }
  BytesGuard(const BytesGuard&) = delete;
  BytesGuard& operator=(const BytesGuard&) = delete;

  // Take `n` bytes while holding none, as the Admission's calls.
  bool TryTake(uint64_t n);
  boost::asio::awaitable<bool> Take(std::stop_token stop, uint64_t n);
  // Keeps `n` of the bytes held, giving back the rest.
  void ShrinkTo(uint64_t n);
  uint64_t Held() const { return held_; }

 private:
  Admission* a_;
  uint64_t held_ = 0;
};

}  // namespace yorv
