#include "upload/internal/admission.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "support/testing/manual_time.h"

namespace yorv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Admission, NextLimit) {
  const auto w = std::chrono::nanoseconds(25ms);
  struct Case {
    size_t limit, max;
    bool waiting;
    size_t answered;
    std::chrono::nanoseconds total;
    size_t want;
  } cases[] = {
      {64, 1024, true, 0, {}, 128},             // no answer in a window: double
      {64, 1024, true, 10, 10 * w + 1ns, 128},  // answers slower than a window
      {64, 1024, true, 10, 10 * w, 64},         // just within
      {64, 1024, true, 5000, 5000 * 3ms, 64},   // a fast server
      {64, 1024, false, 0, {}, 64},             // nobody waits
      {512, 1024, true, 0, {}, 1024},           // capped ...
      {1024, 1024, true, 0, {}, 1024},          // ... at the maximum
      {600, 1024, true, 1, 1s, 1024},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NextSlotLimit(c.limit, c.max, c.waiting, c.answered, c.total, w), c.want)
        << c.limit << " " << c.waiting << " " << c.answered << " " << c.total.count();
  }
}

// Runs what is ready, then steps the test's time a millisecond at a time
// until `done` holds, for at most 5 s of it.
bool RunUntil(asio::io_context& io, ManualTime& time, const std::function<bool()>& done) {
  for (int step = 0; step <= 5000; ++step) {
    if (step > 0) time.Advance(1ms);
    io.poll();
    io.restart();
    if (done()) return true;
  }
  return false;
}

// Waits `d` of the test's time.
asio::awaitable<void> SleepFor(ManualTime& time, std::chrono::milliseconds d) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  asio::steady_timer wake(ex, asio::steady_timer::time_point::max());
  time.CallAt(ex, time.Now() + d, [&wake] { wake.cancel(); });
  boost::system::error_code ec;
  co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

TEST(Admission, FirstComeFirstServedWithinTheLimit) {
  asio::io_context io;
  ManualTime time;
  Admission a({2, 2, 1h}, time);
  std::stop_source ctx;
  std::vector<int> order;
  int held = 0, max_held = 0, finished = 0;
  for (int i = 0; i < 6; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          if (!co_await a.Acquire(ctx.get_token())) co_return;
          order.push_back(i);
          max_held = std::max(max_held, ++held);
          co_await SleepFor(time, 3ms);
          --held;
          a.Release();
          ++finished;
        },
        asio::detached);
  }
  ASSERT_TRUE(RunUntil(io, time, [&] { return finished == 6; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(max_held, 2);
  EXPECT_EQ(a.Holders(), 0u);
}

// A server that never answers: the limit doubles each window up to the
// maximum; cancellation ends the remaining waits at once; once everything
// is released the limit starts low again.
TEST(Admission, GrowsWhileNothingIsFreedAndCancelEndsWaits) {
  asio::io_context io;
  ManualTime time;
  Admission a({2, 16, 10ms}, time);
  std::stop_source ctx;
  asio::steady_timer hold(io, asio::steady_timer::time_point::max());
  std::vector<int> result(20, -1);
  for (int i = 0; i < 20; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          const bool ok = co_await a.Acquire(ctx.get_token());
          result[i] = ok ? 1 : 0;
          if (!ok) co_return;
          boost::system::error_code ec;
          co_await hold.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          a.Release();
        },
        asio::detached);
  }
  auto count = [&](int v) { return std::count(result.begin(), result.end(), v); };
  io.poll();
  io.restart();
  EXPECT_EQ(count(1), 2);
  for (size_t limit : {4u, 8u, 16u}) {  // a window each
    time.Advance(10ms);
    io.poll();
    io.restart();
    EXPECT_EQ(a.Limit(), limit);
    EXPECT_EQ(count(1), static_cast<long>(limit));
  }
  ASSERT_TRUE(RunUntil(io, time, [&] { return count(1) == 16; }));
  EXPECT_EQ(a.Limit(), 16u);
  EXPECT_EQ(a.Waiting(), 4u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(result[i], 1) << i;

  ctx.request_stop();
  ASSERT_TRUE(RunUntil(io, time, [&] { return count(0) == 4; }));
  for (int i = 16; i < 20; ++i) EXPECT_EQ(result[i], 0) << i;
  EXPECT_EQ(a.Holders(), 16u);

  hold.cancel();
  ASSERT_TRUE(RunUntil(io, time, [&] { return a.Holders() == 0; }));
  EXPECT_EQ(a.Limit(), 2u);

  // Already cancelled: no slot, no wait.
  bool got = true, ran = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        got = co_await a.Acquire(ctx.get_token());
        ran = true;
      },
      asio::detached);
  ASSERT_TRUE(RunUntil(io, time, [&] { return ran; }));
  EXPECT_FALSE(got);
}

// Bytes go first come first served within the budget: a later, smaller
// need waits behind an earlier one, and a need larger than the whole
// budget goes once nothing else is held, alone. No clock is involved.
TEST(Admission, BytesWithinTheBudgetInTurn) {
  asio::io_context io;
  Admission a({64, 64, 1h, 100});
  std::stop_source ctx, other;
  auto settle = [&] {
    io.poll();
    io.restart();
  };
  EXPECT_TRUE(a.TryTakeBytes(60));
  EXPECT_FALSE(a.TryTakeBytes(50));
  EXPECT_TRUE(a.TryTakeBytes(40));  // the budget exactly

  std::vector<std::string> order;
  auto wait = [&](const std::string& name, uint64_t n, std::stop_source& c) {
    asio::co_spawn(
        io,
        [&, name, n]() -> asio::awaitable<void> {
          const bool got = co_await a.TakeBytes(c.get_token(), n);
          order.push_back(name + (got ? "" : " cancelled"));
        },
        asio::detached);
  };
  wait("a30", 30, ctx);
  wait("big500", 500, ctx);
  wait("b10", 10, ctx);
  wait("c5", 5, other);
  settle();
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(a.BytesWaiting(), 4u);
  EXPECT_FALSE(a.TryTakeBytes(1)) << "others wait first";

  a.ReturnBytes(60);
  settle();
  EXPECT_EQ(order, (std::vector<std::string>{"a30"}));
  EXPECT_EQ(a.BytesHeld(), 70u);

  other.request_stop();
  settle();
  EXPECT_EQ(order, (std::vector<std::string>{"a30", "c5 cancelled"}));

  a.ReturnBytes(40);
  settle();
  EXPECT_EQ(order.size(), 2u) << "the large need waits for the rest to go";
  a.ReturnBytes(30);
  settle();
  EXPECT_EQ(order, (std::vector<std::string>{"a30", "c5 cancelled", "big500"}));
  EXPECT_EQ(a.BytesHeld(), 500u);

  // A guard gives back what it no longer needs, and the rest as it goes.
  {
    BytesGuard g(a);
    EXPECT_FALSE(g.TryTake(1));
    a.ReturnBytes(500);
    settle();
    EXPECT_EQ(order.back(), "b10");
    EXPECT_TRUE(g.TryTake(90));
    EXPECT_EQ(a.BytesHeld(), 100u);
    g.ShrinkTo(15);
    EXPECT_EQ(a.BytesHeld(), 25u);
  }
  EXPECT_EQ(a.BytesHeld(), 10u);
  a.ReturnBytes(10);
  EXPECT_EQ(a.BytesHeld(), 0u);
  EXPECT_EQ(a.BytesWaiting(), 0u);
}

}  // namespace
}  // namespace yorv
