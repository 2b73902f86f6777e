#include "upload/send_files.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace yorv {

namespace asio = boost::asio;

namespace {

// `up` by reference: SendFiles runs every task to its end before it returns.
asio::awaitable<Error> SendOne(Uploader& up, std::stop_token stop, SendJob job, std::string api_key, int attempts,
                               std::chrono::milliseconds initial_delay) {
  Error err;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) {
      asio::steady_timer wait(co_await asio::this_coro::executor, initial_delay * (1 << (attempt - 1)));
      co_await wait.async_wait(asio::use_awaitable);
    }
    if (!co_await up.GetAdmission().Acquire(stop)) co_return Error::New(kCanceledText);
    {
      SlotGuard slot(up.GetAdmission());
      err = co_await job.sender(up, stop, job.path, job.url, api_key);
    }
    if (!err || err.Is(ErrEmptyFile())) break;
  }
  co_return err;
}

}  // namespace

void SendFiles(Uploader& up, const std::vector<SendJob>& jobs, const std::string& api_key, int attempts,
               std::chrono::milliseconds initial_delay, const std::function<void(size_t, const Error&)>& done) {
  asio::io_context io(1);
  const std::stop_token never;  // an interrupt ends the process
  for (size_t i = 0; i < jobs.size(); ++i) {
    asio::co_spawn(io, SendOne(up, never, jobs[i], api_key, attempts, initial_delay),
                   [&done, i](const std::exception_ptr& e, Error err) {
                     if (e) err = Error::New("send failed");
                     done(i, err);
                   });
  }
  io.run();
}

}  // namespace yorv
