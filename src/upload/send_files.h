// Sending chosen files once, outside the daemon: the same senders, request
// slots and HTTP engine as the daemon's uploads, a given number of
// attempts with the daemon's back-off, and no quarantine.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/dir_fd.h"
#include "support/error.h"
#include "upload/uploader.h"

namespace yorv {

class Logger;

struct SendJob {
  std::string path;
  FileKind kind;
};

// Sends every job concurrently as `policy` says (its quarantine unused),
// each up to policy.attempts times with waits of initial_delay, 2×, 4×…
// between them; an empty file is not tried again. Records go to `logger`.
// `done(index, error)` runs once per job as it ends (no error: the server
// took it), on the calling thread. Returns when all have ended; an error,
// before any job starts, when the uploads cannot be set up.
Error SendFiles(const UploadPolicy& policy, Logger& logger, const std::vector<SendJob>& jobs,
                const std::function<void(size_t, const Error&)>& done);

// The body the JSON sender sends for the opened file at `file_path`: the
// file read (at most its size at the open, and at most kMaxJsonFileBytes),
// then BuildJsonBodyFromContent with its base name. A read error comes back
// unchanged, or as "the file grew while it was read" when it had grown.
Result<std::string> ReadJsonBody(const OpenedFile& file, const std::string& file_path);

}  // namespace yorv
