/*
 * Builds the text that surrounds a file's bytes in a multipart upload, along with the matching
 * content type. BuildMultipartForm draws one random boundary and uses it for the head, the tail
 * and the header value; the three belong together and cannot be mixed between forms.
 */
#include "body/multipart_body.h"

#include <algorithm>

#include "support/fs.h"
#include "support/paths.h"

namespace yorv {
namespace {

// RandomHex turns these into 60 hex digits.
constexpr size_t kBoundaryBytes = 30;

// A name or filename parameter goes between quotation marks.
std::string QuoteParam(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      // A raw line break would end the header line in the middle of the file name.
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Everything before the file's bytes.
std::string FormHead(std::string_view boundary, std::string_view id, std::string_view file_name) {
  std::string head;
  head += "--";
  head += boundary;
  head += "\r\nContent-Disposition: form-data; name=\"incidentId\"\r\n\r\n";
  // The identifier is the part's content, after the blank line that ends the headers, so it is not
  // quoted.
  head += id;
  head += "\r\n--";
  head += boundary;
  head += "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"";
  head += QuoteParam(file_name);
  head += "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  return head;
}

}  // namespace

std::string ParsePdfFilename(std::string_view file_path) {
  const std::string base = BaseName(file_path);
  std::string id = base.substr(0, base.size() - Extension(base).size());
  // "E-123_A_B" becomes "E-123_A" here and "E 123_A" below; "_scan" leaves an empty identifier.
  if (const size_t cut = id.rfind('_'); cut != std::string::npos) id.resize(cut);
  std::replace(id.begin(), id.end(), '-', ' ');
  return id;
}

MultipartForm BuildMultipartForm(std::string_view file_path) {
  MultipartForm form;
  const std::string boundary = RandomHex(kBoundaryBytes);
  form.head = FormHead(boundary, ParsePdfFilename(file_path), BaseName(file_path));
  // The leading line break belongs to the boundary, not to the file's content.
  form.tail = "\r\n--" + boundary + "--\r\n";
  form.content_type = "multipart/form-data; boundary=" + boundary;
  return form;
}

}  // namespace yorv
