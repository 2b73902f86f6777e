/*
 * Each start books the earliest time for the next in unlocked state, so callers must serialize
 * Start and Ended.
 */
#include "upload/internal/stream_spacing.h"

#include <algorithm>

namespace yorv {

StreamSpacing::Clock::duration StreamSpacing::Gap(uint64_t bytes) {
  constexpr uint64_t kBytesPerMicrosecond = 4000;  // 4 GB/s
  constexpr uint64_t kMaxMicroseconds = 1000;
  return std::chrono::microseconds(std::min(bytes / kBytesPerMicrosecond, kMaxMicroseconds));
}

StreamSpacing::Clock::time_point StreamSpacing::Start(Clock::time_point now, uint64_t bytes) {
  const Clock::time_point at = ended_ ? now : std::max(now, next_);
  // Several ends before one start still let only that start skip the wait.
  ended_ = false;
  next_ = at + Gap(bytes);
  return at;
}

}  // namespace yorv
