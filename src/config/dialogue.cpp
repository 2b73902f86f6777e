#include "config/dialogue.h"

#include <cstdio>

namespace yorv {

int RunConfig(const std::string&) {
  std::printf("config is not available in this build.\n");
  return 1;
}

}  // namespace yorv
