// Sending chosen files once, outside the daemon: the same senders, request
// slots and HTTP engine as the daemon's uploads, a given number of
// attempts with the daemon's back-off, and no quarantine.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/error.h"
#include "upload/uploader.h"

namespace yorv {

struct SendJob {
  std::string path;
  std::string url;
  Uploader::Sender sender;  // SendJsonBody or SendMultipart
};

// Sends every job concurrently through `up`, each up to `attempts` times
// with waits of initial_delay, 2×, 4×… between them; an empty file is not
// tried again. `done(index, error)` runs once per job as it ends (no error:
// the server took it), on the calling thread. Returns when all have ended.
void SendFiles(Uploader& up, const std::vector<SendJob>& jobs, const std::string& api_key, int attempts,
               std::chrono::milliseconds initial_delay, const std::function<void(size_t, const Error&)>& done);

}  // namespace yorv
