// What the service commands share: systemctl runs and printed lines. Only
// service/ uses them.
#pragma once

#include <string>
#include <vector>

namespace yorv {

// Runs systemctl with `args`, output discarded; the outcome is ignored.
void RunSystemctl(const std::vector<std::string>& args);

// Writes one line on standard output and flushes it, so it comes before the
// output of any child started afterwards.
void PrintLine(const std::string& line);

}  // namespace yorv
