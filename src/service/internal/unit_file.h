// The systemd unit that runs the installed program's daemon as root, and
// the drop-in beside it that confines the service.
#pragma once

#include <string>

#include "support/error.h"

namespace yorv {

// The unit text with `program` put into ExecStart as it is.
std::string UnitText(const std::string& program);

// The hardening drop-in: the bytes of src/service/hardening.conf, which the
// package ships as well.
std::string HardeningText();

// Puts `text` at `path` in one step (a new file renamed over it): mode 0644
// (less the umask) when missing or not a regular file, the old file's mode
// otherwise. A symbolic link at `path` is replaced, never followed.
Error WriteUnitFile(const std::string& path, const std::string& text);

// As WriteUnitFile, for a drop-in at `path` inside a unit's ".d" directory,
// which is made (mode 0755 less the umask) when missing. The directory
// itself must be one: a link or a file there is an error, not followed.
Error WriteDropInFile(const std::string& path, const std::string& text);

// Removes the drop-in at `path`, then its directory if nothing else is
// left in it (an operator's own override keeps it). Errors are ignored:
// nothing installed is fine too.
void RemoveDropInFile(const std::string& path);

}  // namespace yorv
