// The systemd unit that runs the installed program's daemon as root.
#pragma once

#include <string>

#include "support/error.h"

namespace yorv {

// The unit text with `program` put into ExecStart as it is.
std::string UnitText(const std::string& program);

// Puts `text` at `path` in one step (a new file renamed over it): mode 0644
// (less the umask) when missing or not a regular file, the old file's mode
// otherwise. A symbolic link at `path` is replaced, never followed.
Error WriteUnitFile(const std::string& path, const std::string& text);

}  // namespace yorv
