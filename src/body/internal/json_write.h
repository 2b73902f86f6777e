// Compact JSON output: no white space, the members of every object in byte
// order of their names (of a repeated name, the later member only),
// strings escaped as AppendJsonString does and numbers as AppendJsonNumber
// writes them.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "body/internal/json_value.h"

namespace yorv {

// Appends `value`. Once `out` would grow past `max_size` bytes it stops and
// returns false (what it appended is then cut short), having written at
// most 24 KiB beyond it.
bool AppendJson(std::string& out, JsonValue value, size_t max_size = std::numeric_limits<size_t>::max());

// Appends `s` as a JSON string, as AppendJsonString does, within `max_size`
// as AppendJson.
bool AppendJsonStringWithin(std::string& out, std::string_view s, size_t max_size = std::numeric_limits<size_t>::max());

}  // namespace yorv
