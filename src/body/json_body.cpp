#include "body/json_body.h"

#include <sys/stat.h>

#include "body/internal/json_parse.h"
#include "body/internal/mapper.h"
#include "support/paths.h"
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

Result<std::string> BuildJsonBody(const OpenedFile& file, const std::string& file_path) {
  // No more than the size at the open is read: what is charged for the
  // file's memory then holds. A file that grew since is read again whole
  // by the next attempt.
  const size_t limit = file.size > kMaxJsonFileBytes ? kMaxJsonFileBytes : static_cast<size_t>(file.size);
  Result<std::string> content = ReadOpened(file, file_path, limit);
  if (!content) {
    struct stat st;
    if (file.size <= kMaxJsonFileBytes && fstat(file.fd.Get(), &st) == 0 &&
        static_cast<uint64_t>(st.st_size) > file.size) {
      return Fail(Error::WithCause(
          "read " + file_path + ": the file grew while it was read, from " + std::to_string(file.size) + " bytes",
          content.error()));
    }
    return Fail(content.error());
  }
  return BuildJsonBodyFromContent(std::move(*content), BaseName(file_path));
}

}  // namespace yorv
