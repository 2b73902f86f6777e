// Child processes: found through PATH, arguments as a list (never a shell),
// standard input the null device, output attached or discarded, waited for.
#pragma once

#include <string>
#include <vector>

#include "support/error.h"

namespace yorv {

enum class ChildOutput { kAttached, kDiscarded };

// Runs `program` with `args` and waits for it. The error says why a run did
// not succeed: "<program>: executable file not found in PATH",
// "exit status N", or "signal: <name>".
Error RunProcess(const std::string& program, const std::vector<std::string>& args, ChildOutput output);

}  // namespace yorv
