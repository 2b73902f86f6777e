// The service mode: watches the configured directories and hands each file
// that has been quiet for two seconds to an upload task.
#pragma once

#include <string>

namespace yorv {

class Logger;

// Runs until SIGINT or SIGTERM; returns the exit status (1 for a fatal
// start-up error, 0 otherwise). `state_dir` holds the catch-up journal.
// Records go to `logger`, which outlives the call.
int RunDaemon(const std::string& config_path, const std::string& state_dir, Logger& logger);

}  // namespace yorv
