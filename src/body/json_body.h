// The request body of a JSON incident file: read, parse, map, write.
#pragma once

#include <string>
#include <string_view>

#include "support/dir_fd.h"
#include "support/error.h"

namespace yorv {

// The largest incident file read: a file must be held whole to be mapped.
inline constexpr size_t kMaxJsonFileBytes = size_t(16) << 20;

// Reads the opened file at `filePath` (at most kMaxJsonFileBytes) and builds
// its body. A read error comes back unchanged; otherwise as
// buildJSONBodyFromContent with the file's base name.
Result<std::string> buildJSONBody(const OpenedFile& file, const std::string& filePath);

// The compact mapped document for `content`. ErrEmptyFile() when the content
// is only white space; "invalid JSON in <baseName>: <reason>", with the
// parser's error as cause, when it is not one JSON object or null.
Result<std::string> buildJSONBodyFromContent(std::string_view content, std::string_view baseName);

}  // namespace yorv
