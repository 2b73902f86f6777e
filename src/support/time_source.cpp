#include "support/time_source.h"

#include <boost/asio/steady_timer.hpp>

#include <memory>

namespace yorv {

namespace {

class SteadyTimeSource final : public TimeSource {
 public:
  Clock::time_point Now() const override { return Clock::now(); }

  void CallAt(const boost::asio::any_io_executor& ex, Clock::time_point at, std::function<void()> due) override {
    auto timer = std::make_shared<boost::asio::steady_timer>(ex, at);
    timer->async_wait([timer, due = std::move(due)](const boost::system::error_code& ec) {
      if (!ec) due();
    });
  }
};

}  // namespace

TimeSource& SteadyTime() {
  static SteadyTimeSource source;
  return source;
}

}  // namespace yorv
