// `send`: the configured API gets the given files now, as the daemon would
// send them; or, in a dry run, what it would get is printed.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace yorv {
class Logger;
}  // namespace yorv

namespace yorv::cli {

// Prints one line per file (sent, or failed with its error), then a summary;
// 0 only when every file was sent (or, dry, would be sent). The senders'
// records go to `logger`.
int RunSend(const std::string& config_path, const std::vector<std::string>& files, bool dry_run, int attempts,
            Logger& logger, std::ostream& out);

}  // namespace yorv::cli
