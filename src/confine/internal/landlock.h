// Landlock for the calling thread: the file hierarchies and TCP ports it
// may still use, best effort by the kernel's ABI. Threads started later
// inherit the domain.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "confine/confine.h"
#include "support/error.h"

namespace yorv {

struct LandlockPlan {
  std::vector<LandlockPath> paths;
  std::vector<uint16_t> connect_ports;  // TCP connect; every other port and any bind are refused
};

struct LandlockSupport {
  int abi = 0;         // the ABI version; 0: no Landlock here
  std::string absent;  // why not, when abi is 0
};

// Whether Landlock can be used here, and its ABI. It cannot when the kernel
// lacks it (ENOSYS: not built in; EOPNOTSUPP: not enabled at boot) or a
// seccomp filter around the process refuses it (EPERM, as systemd-nspawn's
// does: the query itself needs no privilege).
Result<LandlockSupport> ProbeLandlock();

// Restricts the calling thread to `plan` on a kernel of ABI `abi` (≥ 1):
// every right that ABI knows is refused unless a rule grants it, so
// nothing may be executed anywhere; TCP rules from ABI 4; from ABI 6 no
// signal to, and no abstract UNIX socket of, a process outside. Needs
// no_new_privs.
Error RestrictWithLandlock(const LandlockPlan& plan, int abi);

}  // namespace yorv
