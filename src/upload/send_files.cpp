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

asio::awaitable<Error> SendOne(Uploader& up, CancelContext& ctx, const SendJob& job, const std::string& apiKey,
                               int attempts, std::chrono::milliseconds initialDelay) {
  Error err;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) {
      asio::steady_timer wait(co_await asio::this_coro::executor, initialDelay * (1 << (attempt - 1)));
      co_await wait.async_wait(asio::use_awaitable);
    }
    if (!co_await up.admission().Acquire(ctx)) co_return Error::New(CancelContext::kCanceledText);
    {
      SlotGuard slot(up.admission());
      err = co_await job.sender(up, ctx, job.path, job.url, apiKey);
    }
    if (!err || err.Is(ErrEmptyFile())) break;
  }
  co_return err;
}

}  // namespace

void SendFiles(Uploader& up, const std::vector<SendJob>& jobs, const std::string& apiKey, int attempts,
               std::chrono::milliseconds initialDelay, const std::function<void(size_t, const Error&)>& done) {
  asio::io_context io(1);
  CancelContext ctx;  // never cancelled: an interrupt ends the process
  for (size_t i = 0; i < jobs.size(); ++i) {
    asio::co_spawn(io, SendOne(up, ctx, jobs[i], apiKey, attempts, initialDelay),
                   [&done, i](std::exception_ptr e, Error err) {
                     if (e) err = Error::New("send failed");
                     done(i, err);
                   });
  }
  io.run();
}

}  // namespace yorv
