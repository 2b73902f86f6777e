// The systemd unit that runs the installed program's daemon as root.
#pragma once

#include <string>

#include "support/error.h"

namespace yorv {

// The unit text with `program` put into ExecStart as it is.
std::string UnitText(const std::string& program);

// Writes `text` to `path` in one write: created with mode 0644 (less the
// umask) when missing, truncated and rewritten (keeping its mode) otherwise.
Error WriteUnitFile(const std::string& path, const std::string& text);

}  // namespace yorv
