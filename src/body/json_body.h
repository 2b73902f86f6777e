// The request body of a JSON incident file's content: parse, map, write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.h"

namespace yorv {

// The largest incident file read: a file must be held whole to be mapped.
inline constexpr size_t kMaxJsonFileBytes = size_t(16) << 20;

// What the parsed tree of a file of `file_bytes` may take beside the file,
// and what its body may take: twice the file and 16 KiB each. Ordinary
// files need far less; a file over either is a failed attempt.
constexpr uint64_t JsonMemoryLimit(uint64_t file_bytes) { return 2 * file_bytes + (16 << 10); }

// The most that building the body of a file of `file_bytes` holds at once:
// the file, its tree and the body.
constexpr uint64_t JsonBuildBytes(uint64_t file_bytes) { return file_bytes + 2 * JsonMemoryLimit(file_bytes); }

// The error for a file with nothing to send ("file is empty"): the road
// skips it rather than trying again.
const Error& ErrEmptyFile();

// The compact mapped document for `content`. ErrEmptyFile() when the content
// is only white space; "invalid JSON in <base_name>: <reason>", with the
// parser's error as cause, when it is not one JSON object or null; "too
// many values in <base_name>: ..." or "the body of <base_name> would be
// larger than N bytes" past JsonMemoryLimit.
Result<std::string> BuildJsonBodyFromContent(std::string content, std::string_view base_name);

}  // namespace yorv
