// Strict JSON reading into a JsonValue tree.
#pragma once

#include <cstddef>
#include <string_view>

#include "support/error.h"
#include "body/json_value.h"

namespace yorv {

// Arrays and objects may nest this deep; deeper input is an error.
inline constexpr size_t kMaxJsonDepth = 10000;

// Reads exactly one JSON value with only JSON white space around it. Every
// number becomes a double (a number beyond its range is an error), a
// repeated member name keeps the later value, each byte of invalid UTF-8 in
// a string and each unpaired surrogate escape becomes U+FFFD. A byte-order
// mark is not skipped.
Result<JsonValue> parseJson(std::string_view content);

// As parseJson, for a document that must be an object; null counts as the
// empty object.
Result<JsonObject> parseJsonObject(std::string_view content);

}  // namespace yorv
