#include "daemon/debouncer.h"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace yorv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Calls {
  std::mutex mu;
  std::vector<std::pair<std::string, Clock::time_point>> list;
  void Add(const std::string& p) {
    std::lock_guard<std::mutex> lock(mu);
    list.emplace_back(p, Clock::now());
  }
  size_t Size() {
    std::lock_guard<std::mutex> lock(mu);
    return list.size();
  }
};

constexpr auto kDelay = 200ms;

TEST(Debouncer, BurstGivesOneCallAfterTheLastEvent) {
  boost::asio::thread_pool pool(2);
  Calls calls;
  Debouncer d(pool.get_executor(), kDelay, [&](const std::string& p) { calls.Add(p); });
  Clock::time_point last;
  for (int i = 0; i < 5; ++i) {
    last = Clock::now();
    d.Handle({"/in/a.json", i == 0 ? kOpCreate : kOpWrite});
    std::this_thread::sleep_for(60ms);
  }
  d.Handle({"/in/b.json", kOpWrite | kOpChmod});  // another path, its own timer
  std::this_thread::sleep_for(kDelay * 3);
  ASSERT_EQ(calls.Size(), 2u);
  auto it = std::find_if(calls.list.begin(), calls.list.end(), [](auto& c) { return c.first == "/in/a.json"; });
  ASSERT_NE(it, calls.list.end());
  EXPECT_GE(it->second - last, kDelay);
  EXPECT_EQ(d.TrackedPaths(), 0u);
  pool.join();
}

// A flood of events on a few paths must not queue an arming per event.
TEST(Debouncer, FloodKeepsOneArmingPerPath) {
  boost::asio::thread_pool pool(1);
  Calls calls;
  Debouncer d(pool.get_executor(), 1s, [&](const std::string& p) { calls.Add(p); });
  const std::string paths[] = {"/in/a.json", "/in/b.json"};
  size_t most = 0;
  for (int i = 0; i < 200000; ++i) {
    d.Handle({paths[i % 2], kOpWrite});
    if (i % 1000 == 999) most = std::max(most, d.QueuedArmings());
  }
  EXPECT_EQ(most, 2u);
  EXPECT_EQ(d.QueuedArmings(), 2u);
  EXPECT_EQ(d.TrackedPaths(), 2u);
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(calls.Size(), 2u);
  EXPECT_NE(calls.list[0].first, calls.list[1].first);
  EXPECT_EQ(d.QueuedArmings(), 0u);
  pool.join();
}

// After a burst large enough for its tables to be handed back, the next
// events are debounced as before.
TEST(Debouncer, WorksOnAfterABurstIsHandedBack) {
  boost::asio::thread_pool pool(1);
  Calls calls;
  Debouncer d(pool.get_executor(), 50ms, [&](const std::string& p) { calls.Add(p); });
  for (int i = 0; i < 3000; ++i) d.Handle({"/in/" + std::to_string(i) + ".json", kOpCreate});
  for (int i = 0; i < 500 && d.TrackedPaths() > 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(calls.Size(), 3000u);
  std::this_thread::sleep_for(20ms);  // the worker hands the tables back after the last call
  d.Handle({"/in/next.json", kOpCreate});
  d.Handle({"/in/next.json", kOpWrite});
  EXPECT_EQ(d.QueuedArmings(), 1u);
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(calls.Size(), 3001u);
  EXPECT_EQ(calls.list.back().first, "/in/next.json");
  pool.join();
}

// A re-armed path is due when its last event says, not when it was first
// queued: it fires before a path first seen after that last event.
TEST(Debouncer, ReArmedPathKeepsItsPlaceByDueTime) {
  boost::asio::thread_pool pool(1);
  Calls calls;
  Debouncer d(pool.get_executor(), kDelay, [&](const std::string& p) { calls.Add(p); });
  d.Handle({"/in/a.json", kOpCreate});
  std::this_thread::sleep_for(kDelay / 2);
  d.Handle({"/in/a.json", kOpWrite});
  std::this_thread::sleep_for(kDelay / 4);
  d.Handle({"/in/b.json", kOpCreate});
  std::this_thread::sleep_for(kDelay * 3);
  ASSERT_EQ(calls.Size(), 2u);
  EXPECT_EQ(calls.list[0].first, "/in/a.json");
  EXPECT_EQ(calls.list[1].first, "/in/b.json");
  pool.join();
}

TEST(Debouncer, EventsWithoutCreateOrWriteStartNothing) {
  boost::asio::thread_pool pool(1);
  Calls calls;
  Debouncer d(pool.get_executor(), 50ms, [&](const std::string& p) { calls.Add(p); });
  for (uint32_t ops : {uint32_t(kOpRemove), uint32_t(kOpRename), uint32_t(kOpChmod), kOpRemove | kOpChmod}) {
    d.Handle({"/in/x.json", ops});
  }
  EXPECT_EQ(d.TrackedPaths(), 0u);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(calls.Size(), 0u);
  pool.join();
}

// An event while the callback runs re-arms the path's one timer; the writes
// that follow move that timer: one more call, `delay` after the last write,
// none while they go on.
TEST(Debouncer, EventsDuringAndAfterTheCallbackGiveOneMoreCall) {
  boost::asio::thread_pool pool(2);
  Calls calls;
  std::atomic<bool> in_first{false};
  std::atomic<bool> release{false};
  Debouncer d(pool.get_executor(), kDelay, [&](const std::string& p) {
    calls.Add(p);
    if (calls.Size() == 1) {
      in_first = true;
      while (!release) std::this_thread::sleep_for(5ms);
    }
  });
  d.Handle({"/in/a.json", kOpCreate});
  while (!in_first) std::this_thread::sleep_for(5ms);
  d.Handle({"/in/a.json", kOpWrite});  // while the callback runs
  release = true;
  // Writes go on for twice the delay after the one above.
  Clock::time_point last;
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(kDelay / 4);
    last = Clock::now();
    d.Handle({"/in/a.json", kOpWrite});
  }
  EXPECT_EQ(calls.Size(), 1u) << "a call while the file was still being written";
  EXPECT_EQ(d.TrackedPaths(), 1u);
  EXPECT_EQ(d.QueuedArmings(), 1u);
  std::this_thread::sleep_for(kDelay * 3);
  ASSERT_EQ(calls.Size(), 2u);
  EXPECT_GE(calls.list[1].second - last, kDelay);
  EXPECT_EQ(d.TrackedPaths(), 0u);
  pool.join();
}

// What a scan offers starts a timer only for a path that has none: a
// pending timer is not moved, and a path whose callback runs is not called
// again.
TEST(Debouncer, OfferStartsOnlyAMissingTimer) {
  boost::asio::thread_pool pool(2);
  Calls calls;
  std::atomic<bool> in_first{false};
  std::atomic<bool> release{false};
  Debouncer d(pool.get_executor(), kDelay, [&](const std::string& p) {
    calls.Add(p);
    if (p == "/in/busy.json") {
      in_first = true;
      while (!release) std::this_thread::sleep_for(5ms);
    }
  });
  d.Handle({"/in/busy.json", kOpCreate});
  while (!in_first) std::this_thread::sleep_for(5ms);
  const Clock::time_point first = Clock::now();
  d.Handle({"/in/pending.json", kOpCreate});
  std::this_thread::sleep_for(kDelay / 2);
  d.Offer("/in/busy.json");
  d.Offer("/in/pending.json");
  d.Offer("/in/new.json");
  release = true;
  std::this_thread::sleep_for(kDelay * 3);
  ASSERT_EQ(calls.Size(), 3u);
  std::lock_guard<std::mutex> lock(calls.mu);
  auto at = [&](const std::string& p) {
    auto it = std::find_if(calls.list.begin(), calls.list.end(), [&](auto& c) { return c.first == p; });
    EXPECT_NE(it, calls.list.end()) << p;
    return it == calls.list.end() ? Clock::time_point{} : it->second;
  };
  EXPECT_LT(at("/in/pending.json") - first, kDelay * 3 / 2) << "the offer moved a pending timer";
  EXPECT_GE(at("/in/new.json") - first, kDelay * 3 / 2);
  EXPECT_EQ(d.TrackedPaths(), 0u);
  pool.join();
}

}  // namespace
}  // namespace yorv
