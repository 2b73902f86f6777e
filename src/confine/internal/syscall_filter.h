// The system call filter: a deny list of what the daemon's road never does,
// answered with an error (EPERM) rather than by killing the process, so a
// refused call shows up as a failed operation in a record. Threads started
// later inherit it; the filter is also synchronised onto every thread
// already running.
#pragma once

#include <string>

#include "support/error.h"

namespace yorv {

// Loads the filter for this build's architecture. Needs no_new_privs.
Error LoadSyscallFilter();

// The filter as it would be loaded, compiled to classic BPF for this
// build's architecture, without loading it: tests run it on any machine,
// qemu-user included (which cannot load one). For tests only: where the
// kernel has no seccomp it makes libseccomp assume one that has.
Result<std::string> SyscallFilterBpf();

}  // namespace yorv
