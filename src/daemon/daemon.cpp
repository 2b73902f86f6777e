#include "daemon/daemon.h"

#include <cstdio>

namespace yorv {

int RunDaemon(const std::string&) {
  std::printf("daemon is not available in this build.\n");
  return 1;
}

}  // namespace yorv
