// The multipart form of a PDF upload: the incident identifier taken from
// the file's name, then the file's bytes.
#pragma once

#include <string>
#include <string_view>

#include "support/error.h"

namespace yorv {

struct MultipartBody {
  std::string body;
  std::string contentType;  // "multipart/form-data; boundary=" + boundary
};

// Builds the whole form with a fresh random boundary. An open or read error
// of the file comes back unchanged.
Result<MultipartBody> buildMultipartBody(const std::string& filePath);

// The identifier in a PDF's name: the base name without its extension, cut
// before its last "_" if it has one, with every "-" made a blank.
std::string parsePdfFilename(std::string_view filePath);

}  // namespace yorv
