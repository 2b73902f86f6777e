// The multipart form of a PDF upload: the incident identifier taken from
// the file's name, then the file's bytes.
#pragma once

#include <string>
#include <string_view>

namespace yorv {

// The request body is head, the file's bytes, tail: the file itself is
// streamed, never held here.
struct MultipartForm {
  std::string head;          // the identifier's part and the file part's headers
  std::string tail;          // the closing boundary
  std::string content_type;  // "multipart/form-data; boundary=" + boundary
};

// The form around the file at `file_path`, with a fresh random boundary.
MultipartForm BuildMultipartForm(std::string_view file_path);

// The identifier in a PDF's name: the base name without its extension, cut
// before its last "_" if it has one, with every "-" made a blank.
std::string ParsePdfFilename(std::string_view file_path);

}  // namespace yorv
