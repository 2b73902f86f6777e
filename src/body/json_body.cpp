#include "body/json_body.h"

#include "support/paths.h"
#include "support/text.h"
#include "body/json_parse.h"
#include "body/json_write.h"
#include "body/mapper.h"

namespace yorv {

Result<std::string> buildJSONBodyFromContent(std::string_view content, std::string_view baseName) {
  if (IsBlank(content)) return Fail(ErrEmptyFile());
  Result<JsonObject> doc = parseJsonObject(content);
  if (!doc) return Fail(Error::Wrap("invalid JSON in " + std::string(baseName), doc.error()));
  const JsonObject mapped = applyMapping(std::move(*doc));
  // The output keeps a subset of the input's values, so the input's size is
  // nearly always enough.
  std::string body;
  body.reserve(content.size());
  appendJson(body, mapped);
  return body;
}

Result<std::string> buildJSONBody(const OpenedFile& file, const std::string& filePath) {
  Result<std::string> content = ReadOpened(file, filePath, kMaxJsonFileBytes);
  if (!content) return Fail(content.error());
  return buildJSONBodyFromContent(*content, BaseName(filePath));
}

}  // namespace yorv
