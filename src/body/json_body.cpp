#include "body/json_body.h"

#include "body/internal/json_parse.h"
#include "body/internal/mapper.h"
#include "support/text.h"

namespace yorv {

const Error& ErrEmptyFile() {
  static const Error kE = Error::New("file is empty");
  return kE;
}

Result<std::string> BuildJsonBodyFromContent(std::string content, std::string_view base_name) {
  if (IsBlank(content)) return Fail(ErrEmptyFile());
  const size_t size = content.size();
  const uint64_t limit = JsonMemoryLimit(size);
  // Members the mapping never reads are checked but not kept.
  JsonParseOptions options{.keep_member = MappingReads, .max_tree_bytes = limit};
  Result<JsonDocument> doc = ParseJsonObject(std::move(content), options);
  if (!doc) {
    if (doc.error().Is(ErrJsonTreeTooLarge()))
      return Fail(Error::Wrap("too many values in " + std::string(base_name), doc.error()));
    return Fail(Error::Wrap("invalid JSON in " + std::string(base_name), doc.error()));
  }
  const MappedIncident mapped = ApplyMapping(doc->RootObject());
  // The output keeps a subset of the input's values, so the input's size is
  // nearly always enough.
  std::string body;
  body.reserve(size);
  if (!AppendMapped(body, mapped, limit)) {
    return Fail(Error::New("the body of " + std::string(base_name) + " would be larger than " + std::to_string(limit) +
                           " bytes"));
  }
  // A body held while its request is in flight holds no room it does not use.
  if (body.capacity() - body.size() > 4096) body.shrink_to_fit();
  return body;
}

}  // namespace yorv
