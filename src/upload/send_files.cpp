/*
 * Runs one coroutine per job on an io_context driven by the calling thread, all sharing one road
 * and its request slots. Each coroutine loops over its attempts: back off, take a slot, send, free
 * the slot. Its last error reaches the caller through the completion handler.
 */
#include "upload/send_files.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "body/json_body.h"
#include "upload/internal/road.h"

namespace yorv {

namespace asio = boost::asio;

namespace {

// `road` by reference: SendFiles runs every task to its end before it
// returns.
asio::awaitable<Error> SendOne(UploadRoad& road, std::stop_token stop, SendJob job) {
  const UploadPolicy& policy = road.Policy();
  const bool pdf = job.kind == FileKind::kPdf;
  const UploadRoad::Sender send = pdf ? SendMultipart : SendJsonBody;
  Error err;
  FileSeen seen;
  for (int attempt = 0; attempt < policy.attempts; ++attempt) {
    if (attempt > 0) {
      // With attempts = 3 the waits are initial_delay, then twice that; none follows the last
      // failure.
      asio::steady_timer wait(co_await asio::this_coro::executor, policy.initial_delay * (1 << (attempt - 1)));
      co_await wait.async_wait(asio::use_awaitable);
    }
    if (!co_await road.GetAdmission().Acquire(stop)) co_return Error::New(kCanceledText);
    {
      // Freed at the end of this block, so a job backing off holds no slot others could use.
      SlotGuard slot(road.GetAdmission());
      err = co_await send(road, stop, job.path, pdf ? policy.pdf_url : policy.json_url, policy.api_key, seen);
    }
    if (!err || err.Is(ErrEmptyFile())) break;
  }
  co_return err;
}

}  // namespace

Error SendFiles(const UploadPolicy& policy, Logger& logger, const std::vector<SendJob>& jobs,
                const std::function<void(size_t, const Error&)>& done) {
  Result<std::unique_ptr<UploadRoad>> made = UploadRoad::Create(policy, logger);
  if (!made) return made.error();
  UploadRoad& road = **made;
  asio::io_context io(1);
  const std::stop_token never;  // an interrupt ends the process
  for (size_t i = 0; i < jobs.size(); ++i) {
    // An exception ends only its own job, reported as that job's error.
    asio::co_spawn(io, SendOne(road, never, jobs[i]), [&done, i](const std::exception_ptr& e, Error err) {
      if (e) err = Error::New("send failed");
      done(i, err);
    });
  }
  // Returns once no job is left, which keeps the references to `road` and `done` valid.
  io.run();
  return {};
}

}  // namespace yorv
