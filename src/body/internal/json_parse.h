// Strict JSON reading into a JsonDocument.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "body/internal/json_value.h"
#include "support/error.h"

namespace yorv {

// Arrays and objects may nest this deep; deeper input is an error.
inline constexpr size_t kMaxJsonDepth = 10000;

struct JsonParseOptions {
  // Of a top-level object, only the members this accepts are kept; the
  // others are read and checked as strictly, but take no memory. Null:
  // all are kept.
  bool (*keep_member)(std::string_view name) = nullptr;
  // The most the tree may take beside its source (JsonDocument::TreeBytes);
  // more is an error whose cause is ErrJsonTreeTooLarge().
  size_t max_tree_bytes = std::numeric_limits<size_t>::max();
};

const Error& ErrJsonTreeTooLarge();

// Reads exactly one JSON value with only JSON white space around it. Every
// number must lie within the range of a double (a larger one is an error),
// a repeated member name is kept (the later one counts), each byte of
// invalid UTF-8 in a string and each unpaired surrogate escape becomes
// U+FFFD. A byte-order mark is not skipped. The document keeps `content`
// as its source.
Result<JsonDocument> ParseJson(std::string content, const JsonParseOptions& options = {});

// As ParseJson, for a document that must be an object or null (which
// counts as the empty object: RootObject() is empty).
Result<JsonDocument> ParseJsonObject(std::string content, const JsonParseOptions& options = {});

}  // namespace yorv
