// Any bytes as a JSON incident file: the body builder gives a body or an
// error, and a body is itself JSON that the writer reproduces exactly.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "body/internal/json_parse.h"
#include "body/internal/json_write.h"
#include "body/json_body.h"
#include "support/text.h"

namespace {

// libFuzzer reports the abort as a crash and keeps the input. The length is passed to fprintf
// because a string_view need not end in a NUL.
[[noreturn]] void Fault(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  yorv::Result<std::string> body = yorv::BuildJsonBodyFromContent(std::string(content), "fuzz.json");
  if (!body) {
    const yorv::Error& err = body.error();
    // Comparing the two booleans checks both directions: blank input must give the empty-file
    // error, and no other input may give it.
    if (err.Is(yorv::ErrEmptyFile()) != yorv::IsBlank(content)) Fault("emptiness misjudged", err.Text());
    const bool parse_error = err.Text().rfind("invalid JSON in fuzz.json: ", 0) == 0 && err.Cause();
    const bool too_large = err.Text().rfind("too many values in fuzz.json: ", 0) == 0 ||
                           err.Text().rfind("the body of fuzz.json would be larger than ", 0) == 0;
    if (!err.Is(yorv::ErrEmptyFile()) && !parse_error && !too_large) Fault("unexpected error", err.Text());
    return 0;
  }
  // The limit follows from the size of the input, not of the body.
  if (body->size() > yorv::JsonMemoryLimit(size)) Fault("body larger than its limit", *body);
  yorv::Result<yorv::JsonDocument> again = yorv::ParseJson(*body);
  if (!again) Fault("body is not JSON", again.error().Text());
  if (!again->Root().IfObject()) Fault("body is not an object", *body);
  std::string rewritten;
  yorv::AppendJson(rewritten, again->Root());
  // A byte comparison, so a difference in spacing, member order or escaping between the builder's
  // output and the writer's is a fault.
  if (rewritten != *body) Fault("body does not write back the same", *body);
  return 0;
}
