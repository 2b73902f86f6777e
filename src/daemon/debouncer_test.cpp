#include "daemon/internal/debouncer.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <mutex>
#include <semaphore>
#include <set>
#include <thread>
#include <utility>

#include "support/logger.h"
#include "support/testing/manual_time.h"

namespace yorv {
namespace {

using namespace std::chrono_literals;
using Clock = TimeSource::Clock;

// Each call with the time it came at. Time is stepped by the test: the
// debouncer's wake-ups run in ManualTime::Advance, on the advancing thread.
struct Calls {
  explicit Calls(const TimeSource& time) : time(time) {}
  const TimeSource& time;
  std::mutex mu;
  std::vector<std::pair<std::string, Clock::time_point>> list;
  void Add(const std::string& p) {
    std::lock_guard<std::mutex> lock(mu);
    list.emplace_back(p, time.Now());
  }
  size_t Size() {
    std::lock_guard<std::mutex> lock(mu);
    return list.size();
  }
};

constexpr auto kDelay = 200ms;

// The executor the timers would run on; ManualTime does not use it.
boost::asio::any_io_executor Timers() {
  static boost::asio::io_context io;
  return io.get_executor();
}

TEST(Debouncer, BurstGivesOneCallAfterTheLastEvent) {
  ManualTime time;
  Calls calls(time);
  Debouncer d(
      Timers(), kDelay, [&](const std::string& p) { calls.Add(p); }, ProcessLogger(), time);
  Clock::time_point last;
  for (int i = 0; i < 5; ++i) {
    last = time.Now();
    d.Handle({"/in/a.json", i == 0 ? kOpCreate : kOpWrite});
    time.Advance(60ms);
  }
  d.Handle({"/in/b.json", kOpWrite | kOpChmod});  // another path, its own timer
  time.Advance(kDelay * 3);
  ASSERT_EQ(calls.Size(), 2u);
  auto it = std::find_if(calls.list.begin(), calls.list.end(), [](auto& c) { return c.first == "/in/a.json"; });
  ASSERT_NE(it, calls.list.end());
  EXPECT_EQ(it->second - last, kDelay);
  EXPECT_EQ(d.TrackedPaths(), 0u);
}

// A flood of events on a few paths must not queue an arming per event.
TEST(Debouncer, FloodKeepsOneArmingPerPath) {
  ManualTime time;
  Calls calls(time);
  Debouncer d(
      Timers(), 1s, [&](const std::string& p) { calls.Add(p); }, ProcessLogger(), time);
  const std::string paths[] = {"/in/a.json", "/in/b.json"};
  size_t most = 0;
  for (int i = 0; i < 200000; ++i) {
    d.Handle({paths[i % 2], kOpWrite});
    if (i % 1000 == 999) {
      most = std::max(most, d.QueuedArmings());
      time.Advance(1ms);  // each re-arm moves the due time
    }
  }
  EXPECT_EQ(most, 2u);
  EXPECT_EQ(d.QueuedArmings(), 2u);
  EXPECT_EQ(d.TrackedPaths(), 2u);
  time.Advance(1500ms);
  ASSERT_EQ(calls.Size(), 2u);
  EXPECT_NE(calls.list[0].first, calls.list[1].first);
  EXPECT_EQ(d.QueuedArmings(), 0u);
}

// After a burst large enough for its tables to be handed back, the next
// events are debounced as before.
TEST(Debouncer, WorksOnAfterABurstIsHandedBack) {
  ManualTime time;
  Calls calls(time);
  Debouncer d(
      Timers(), 50ms, [&](const std::string& p) { calls.Add(p); }, ProcessLogger(), time);
  for (int i = 0; i < 3000; ++i) d.Handle({"/in/" + std::to_string(i) + ".json", kOpCreate});
  time.Advance(50ms);  // the tables are handed back after the last call
  ASSERT_EQ(calls.Size(), 3000u);
  EXPECT_EQ(d.TrackedPaths(), 0u);
  d.Handle({"/in/next.json", kOpCreate});
  d.Handle({"/in/next.json", kOpWrite});
  EXPECT_EQ(d.QueuedArmings(), 1u);
  time.Advance(300ms);
  ASSERT_EQ(calls.Size(), 3001u);
  EXPECT_EQ(calls.list.back().first, "/in/next.json");
}

// A re-armed path is due when its last event says, not when it was first
// queued: it fires before a path first seen after that last event.
TEST(Debouncer, ReArmedPathKeepsItsPlaceByDueTime) {
  ManualTime time;
  Calls calls(time);
  Debouncer d(
      Timers(), kDelay, [&](const std::string& p) { calls.Add(p); }, ProcessLogger(), time);
  d.Handle({"/in/a.json", kOpCreate});
  time.Advance(kDelay / 2);
  const Clock::time_point a_last = time.Now();
  d.Handle({"/in/a.json", kOpWrite});
  time.Advance(kDelay / 4);
  d.Handle({"/in/b.json", kOpCreate});
  time.Advance(kDelay * 3);
  ASSERT_EQ(calls.Size(), 2u);
  EXPECT_EQ(calls.list[0].first, "/in/a.json");
  EXPECT_EQ(calls.list[0].second - a_last, kDelay);
  EXPECT_EQ(calls.list[1].first, "/in/b.json");
}

// Files written a burst apart come due close together: one wake-up fires
// all those due within a few milliseconds of each other, none before its
// quiet period has passed and none more than 5 ms after it.
TEST(Debouncer, FilesDueCloseTogetherShareAWakeUp) {
  ManualTime time;
  Calls calls(time);
  Debouncer d(
      Timers(), kDelay, [&](const std::string& p) { calls.Add(p); }, ProcessLogger(), time);
  std::vector<Clock::time_point> due;
  for (int i = 0; i < 100; ++i) {
    d.Handle({"/in/" + std::to_string(i) + ".json", kOpCreate});
    due.push_back(time.Now() + kDelay);
    time.Advance(100us);
  }
  time.Advance(kDelay * 2);
  ASSERT_EQ(calls.Size(), 100u);
  std::set<Clock::time_point> wakes;
  for (size_t i = 0; i < due.size(); ++i) {
    EXPECT_EQ(calls.list[i].first, "/in/" + std::to_string(i) + ".json");
    EXPECT_GE(calls.list[i].second, due[i]);
    EXPECT_LE(calls.list[i].second - due[i], 5ms);
    wakes.insert(calls.list[i].second);
  }
  // 10 ms of due times: the first file's wake-up, then one per 5 ms.
  EXPECT_LE(wakes.size(), 3u);
}

TEST(Debouncer, EventsWithoutCreateOrWriteStartNothing) {
  ManualTime time;
  Calls calls(time);
  Debouncer d(
      Timers(), 50ms, [&](const std::string& p) { calls.Add(p); }, ProcessLogger(), time);
  for (uint32_t ops : {uint32_t(kOpRemove), uint32_t(kOpRename), uint32_t(kOpChmod), kOpRemove | kOpChmod}) {
    d.Handle({"/in/x.json", ops});
  }
  EXPECT_EQ(d.TrackedPaths(), 0u);
  time.Advance(200ms);
  EXPECT_EQ(calls.Size(), 0u);
}

// An event while the callback runs re-arms the path's one timer; the writes
// that follow move that timer: one more call, `delay` after the last write,
// none while they go on.
TEST(Debouncer, EventsDuringAndAfterTheCallbackGiveOneMoreCall) {
  ManualTime time;
  Calls calls(time);
  std::binary_semaphore in_first{0};
  std::binary_semaphore release{0};
  Debouncer d(
      Timers(), kDelay,
      [&](const std::string& p) {
        calls.Add(p);
        if (calls.Size() == 1) {
          in_first.release();
          release.acquire();
        }
      },
      ProcessLogger(), time);
  d.Handle({"/in/a.json", kOpCreate});
  std::thread first_call([&] { time.Advance(kDelay); });
  in_first.acquire();
  d.Handle({"/in/a.json", kOpWrite});  // while the callback runs
  release.release();
  first_call.join();
  // Writes go on for twice the delay after the one above.
  Clock::time_point last;
  for (int i = 0; i < 8; ++i) {
    time.Advance(kDelay / 4);
    last = time.Now();
    d.Handle({"/in/a.json", kOpWrite});
  }
  EXPECT_EQ(calls.Size(), 1u) << "a call while the file was still being written";
  EXPECT_EQ(d.TrackedPaths(), 1u);
  EXPECT_EQ(d.QueuedArmings(), 1u);
  time.Advance(kDelay * 3);
  ASSERT_EQ(calls.Size(), 2u);
  EXPECT_EQ(calls.list[1].second - last, kDelay);
  EXPECT_EQ(d.TrackedPaths(), 0u);
}

// What a scan offers starts a timer only for a path that has none: a
// pending timer is not moved, and a path whose callback runs is not called
// again.
TEST(Debouncer, OfferStartsOnlyAMissingTimer) {
  ManualTime time;
  Calls calls(time);
  std::binary_semaphore in_busy{0};
  std::binary_semaphore release{0};
  bool busy_seen = false;  // a second call goes through, counted, instead of waiting for ever
  Debouncer d(
      Timers(), kDelay,
      [&](const std::string& p) {
        calls.Add(p);
        if (p == "/in/busy.json" && !std::exchange(busy_seen, true)) {
          in_busy.release();
          release.acquire();
        }
      },
      ProcessLogger(), time);
  d.Handle({"/in/busy.json", kOpCreate});
  std::thread busy_call([&] { time.Advance(kDelay); });
  in_busy.acquire();
  const Clock::time_point first = time.Now();
  d.Handle({"/in/pending.json", kOpCreate});
  time.Advance(kDelay / 2);
  d.Offer("/in/busy.json");
  d.Offer("/in/pending.json");
  d.Offer("/in/new.json");
  release.release();
  busy_call.join();
  time.Advance(kDelay * 3);
  ASSERT_EQ(calls.Size(), 3u);
  std::lock_guard<std::mutex> lock(calls.mu);
  auto at = [&](const std::string& p) {
    auto it = std::find_if(calls.list.begin(), calls.list.end(), [&](auto& c) { return c.first == p; });
    EXPECT_NE(it, calls.list.end()) << p;
    return it == calls.list.end() ? Clock::time_point{} : it->second;
  };
  EXPECT_EQ(at("/in/pending.json") - first, kDelay) << "the offer moved a pending timer";
  EXPECT_EQ(at("/in/new.json") - first, kDelay * 3 / 2);
  EXPECT_EQ(d.TrackedPaths(), 0u);
}

}  // namespace
}  // namespace yorv
