// The logger's line form and its journal check. Only the logger and its
// tests use them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "support/logger.h"

namespace yorv {

// True when JOURNAL_STREAM names the device and inode of `fd`.
bool FdIsJournalStream(int fd);

// One record's line, and its time stamp. `unix_ns` is the wall-clock time.
std::string FormatLogLine(int64_t unix_ns, Level level, std::string_view msg, std::initializer_list<Attr> attrs);
std::string FormatLogTime(int64_t unix_ns);

}  // namespace yorv
