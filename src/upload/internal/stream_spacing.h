// When a streamed upload may start. Files of one size that start together
// (a burst of PDFs from idle) share the receiver evenly, so they all end
// together, round after round, and each time it waits on the next round's
// starts. Spacing the starts a little apart keeps their ends apart for
// good. A start that follows an end goes at once: it takes the place of the
// upload that ended, which is already apart from the others.
#pragma once

#include <chrono>
#include <cstdint>

namespace yorv {

class StreamSpacing {
 public:
  using Clock = std::chrono::steady_clock;

  // The gap after the start of a file of `bytes`: the time its bytes take
  // at 4 GB/s, at most 1 ms. Sixteen files of 4 MiB start within 15 ms; a
  // burst of small files is hardly held.
  static Clock::duration Gap(uint64_t bytes);

  // When an upload of `bytes` that asks at `now` starts; it counts as
  // started from then.
  Clock::time_point Start(Clock::time_point now, uint64_t bytes);
  // An upload has ended: the next start goes at once.
  void Ended() { ended_ = true; }

 private:
  Clock::time_point next_{};
  bool ended_ = false;
};

}  // namespace yorv
