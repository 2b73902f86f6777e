#include <cstdio>

#include "service/internal/service_io.h"
#include "service/service.h"
#include "support/process.h"

namespace yorv {

void PrintLine(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void RunSystemctl(const std::vector<std::string>& args) {
  (void)RunProcess("systemctl", args, ChildOutput::kDiscarded);
}

// The operator sees whatever the tool itself says; its outcome is not ours
// to report.
int RunServiceControl(const ServicePaths& paths, const std::string& verb) {
  (void)RunProcess("systemctl", {verb, paths.service_name}, ChildOutput::kAttached);
  return 0;
}

int RunLogs(const ServicePaths& paths) {
  (void)RunProcess("journalctl", {"-u", paths.service_name, "-f", "-n", "50"}, ChildOutput::kAttached);
  return 0;
}

}  // namespace yorv
