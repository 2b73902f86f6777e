// Process-wide settings the daemon makes first, before it reads its key.
#pragma once

namespace yorv {

// Ignores SIGPIPE: standard output may be a pipe whose reader goes away,
// and a record that cannot be written must not end the uploads. Marks the
// process not dumpable (no core file, no ptrace by the same user: the key
// is in its memory) unless `allow_core_dumps`.
void SetUpDaemonProcess(bool allow_core_dumps);

// True when the environment asks for core dumps (a developer's setting).
bool CoreDumpsRequested();

}  // namespace yorv
