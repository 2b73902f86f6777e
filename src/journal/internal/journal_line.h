// The journal's line form. Only journal/ and its tests use it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "journal/journal.h"

namespace yorv {

// One record's line, and its parse (nullopt for a damaged line).
std::string JournalLine(std::string_view path, const FileStamp& stamp);
std::optional<std::pair<std::string, FileStamp>> ParseJournalLine(std::string_view line);

}  // namespace yorv
