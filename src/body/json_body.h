// The request body of a JSON incident file: read, parse, map, write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/dir_fd.h"
#include "support/error.h"

namespace yorv {

// The largest incident file read: a file must be held whole to be mapped.
inline constexpr size_t kMaxJsonFileBytes = size_t(16) << 20;

// What the parsed tree of a file of `fileBytes` may take beside the file,
// and what its body may take: twice the file and 16 KiB each. Ordinary
// files need far less; a file over either is a failed attempt.
constexpr uint64_t jsonMemoryLimit(uint64_t fileBytes) { return 2 * fileBytes + (16 << 10); }

// The most that building the body of a file of `fileBytes` holds at once:
// the file, its tree and the body.
constexpr uint64_t jsonBuildBytes(uint64_t fileBytes) { return fileBytes + 2 * jsonMemoryLimit(fileBytes); }

// Reads the opened file at `filePath` (at most its size at the open, and
// at most kMaxJsonFileBytes) and builds its body. A read error comes back
// unchanged; otherwise as buildJSONBodyFromContent with the file's base
// name.
Result<std::string> buildJSONBody(const OpenedFile& file, const std::string& filePath);

// The compact mapped document for `content`. ErrEmptyFile() when the content
// is only white space; "invalid JSON in <baseName>: <reason>", with the
// parser's error as cause, when it is not one JSON object or null; "too
// many values in <baseName>: ..." or "the body of <baseName> would be
// larger than N bytes" past jsonMemoryLimit.
Result<std::string> buildJSONBodyFromContent(std::string content, std::string_view baseName);

}  // namespace yorv
