// Self-confinement: once its set-up is done and before it starts a thread,
// a process gives up what its road never needs. In order: no_new_privs,
// Landlock (the paths and TCP ports it may still use), the capability sets,
// and a system call filter. Every thread started afterwards inherits all
// four; a thread started before would escape them, so Confine refuses to
// run while the process has more than one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/error.h"

namespace yorv {

// What a path given to Landlock may still be used for.
enum class PathAccess {
  kReadTree,   // read files and list directories beneath (a file: read it)
  kListTree,   // list directories beneath, read no file
  kReadFile,   // read files beneath (or the file), list nothing
  kWriteTree,  // list, create, write, truncate, rename and remove regular files beneath
};

struct LandlockPath {
  std::string path;  // shown in errors
  PathAccess access = PathAccess::kReadTree;
  // Held by the caller, who reached it safely; -1: `path` is opened here,
  // following links (system paths root owns), and skipped when missing.
  int fd = -1;
};

struct ConfinePlan {
  // The caller's own paths (watched, quarantine and state directories;
  // files to send). The files name resolution and TLS read on the road are
  // added by Confine.
  std::vector<LandlockPath> paths;
  std::vector<uint16_t> connect_ports;
  std::vector<int> keep_capabilities;  // CAP_* numbers
};

struct ConfineReport {
  // A layer not available here, for one WARN record ("" when none), and why.
  std::string missing;
  std::string missing_why;
  // What was applied, for one DEBUG record.
  std::string applied;
};

// Applies the plan to the calling process. A layer not available here (the
// kernel lacks it, or a filter around the process refuses it) is left out
// and named in the report; any other failure is an error, after which the
// process must not go on.
Result<ConfineReport> Confine(const ConfinePlan& plan);

// True when the environment turns confinement off (a debugging switch).
bool ConfineOffRequested();

}  // namespace yorv
