// no_new_privs and the capability sets, for the calling thread (threads
// started later inherit both).
#pragma once

#include <span>
#include <string>

#include "support/error.h"

namespace yorv {

// From here on no execve gains privileges: set-id bits and file
// capabilities are ignored.
Error SetNoNewPrivs();

// What KeepOnlyCapabilities changed, for the record.
struct CapabilityOutcome {
  std::string kept;               // e.g. "cap_chown,cap_dac_override=ep"
  bool bounding_reduced = false;  // false: the process could not (no CAP_SETPCAP)
};

// Leaves the effective and permitted sets holding only those of `keep` the
// process has, empties the inheritable and ambient sets, and drops every
// other capability from the bounding set. Dropping from the bounding set
// needs CAP_SETPCAP, so it goes first; a capability already absent there is
// no error, and a process without CAP_SETPCAP keeps its bounding set (only
// an execve consults it, which no_new_privs and the system call filter
// close). `keep` holds CAP_* numbers.
Result<CapabilityOutcome> KeepOnlyCapabilities(std::span<const int> keep);

}  // namespace yorv
