// File-system helpers. Errors read "<op> <path>: <reason in lower case>",
// e.g. "open /etc/vantrel-yorv-connect.json: no such file or directory".
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "support/error.h"

namespace yorv {

// The system's text for an errno value, first letter in lower case.
std::string ErrnoText(int errnum);
Error SysError(std::string_view op, std::string_view path, int errnum);

// Reads the whole file.
Result<std::string> ReadFile(const std::string& path);

// Creates `path` and every missing parent with mode 0755 (less the umask).
// Succeeds when the path already is a directory. Links on the way are
// followed only as OpenDir (dir_fd.h) follows them.
Error EnsureDir(const std::string& path);

// Replaces `path` with `data` in one step: writes a temporary file in the
// same directory with `mode`, flushes it to disk, renames it over `path` and
// flushes the directory. A failure leaves the old file as it was.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Lower-case hex of `n` bytes from the kernel's secure random source.
std::string RandomHex(size_t n);

}  // namespace yorv
