#include "upload/internal/stream_spacing.h"

#include <gtest/gtest.h>

#include <vector>

namespace yorv {
namespace {

using namespace std::chrono_literals;
using Clock = StreamSpacing::Clock;

constexpr uint64_t k4MiB = 4 << 20;

TEST(StreamSpacing, GapByTheFilesBytes) {
  EXPECT_EQ(StreamSpacing::Gap(0), 0us);
  EXPECT_EQ(StreamSpacing::Gap(200 * 1000), 50us);
  EXPECT_EQ(StreamSpacing::Gap(k4MiB), 1000us) << "4 MiB is past the cap";
  EXPECT_EQ(StreamSpacing::Gap(uint64_t(2) << 40), 1000us);
}

// Starts asked for together go a gap apart; one after an end goes at once,
// and the next is spaced from it; a start long after the last goes at once.
TEST(StreamSpacing, TogetherApartAfterAnEndAtOnce) {
  StreamSpacing s;
  const Clock::time_point t0 = Clock::now();
  std::vector<Clock::duration> at;
  for (int i = 0; i < 3; ++i) at.push_back(s.Start(t0, k4MiB) - t0);
  EXPECT_EQ(at, (std::vector<Clock::duration>{0ms, 1ms, 2ms}));

  s.Ended();
  EXPECT_EQ(s.Start(t0 + 500us, k4MiB), t0 + 500us) << "in the place of one that ended";
  EXPECT_EQ(s.Start(t0 + 500us, k4MiB), t0 + 1500us);
  EXPECT_EQ(s.Start(t0 + 10ms, k4MiB), t0 + 10ms);
  EXPECT_EQ(s.Start(t0 + 10ms, 200 * 1000), t0 + 11ms);
  EXPECT_EQ(s.Start(t0 + 10ms, 200 * 1000), t0 + 11050us) << "the gap of the last start's file";
}

}  // namespace
}  // namespace yorv
