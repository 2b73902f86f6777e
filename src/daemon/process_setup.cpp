/*
 * Both functions work on process-wide state alone: a signal disposition, the dumpable flag and the
 * environment.
 */
#include "daemon/internal/process_setup.h"

#include <sys/prctl.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include "support/fixed.h"

namespace yorv {

void SetUpDaemonProcess(bool allow_core_dumps) {
  std::signal(SIGPIPE, SIG_IGN);
  if (!allow_core_dumps) prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

bool CoreDumpsRequested() {
  const char* v = std::getenv(kCoreDumpsEnv);
  // Just the exact text "1" counts; an unset variable or "true" gives false.
  return v != nullptr && std::strcmp(v, "1") == 0;
}

}  // namespace yorv
