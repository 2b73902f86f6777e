#include "body/multipart_body.h"

#include <algorithm>

#include "support/fs.h"
#include "support/paths.h"

namespace yorv {
namespace {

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
std::string FormHead(std::string_view boundary, std::string_view id, std::string_view fileName) {
  std::string head;
  head += "--";
  head += boundary;
  head += "\r\nContent-Disposition: form-data; name=\"incidentId\"\r\n\r\n";
  head += id;
  head += "\r\n--";
  head += boundary;
  head += "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"";
  head += QuoteParam(fileName);
  head += "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  return head;
}

}  // namespace

std::string parsePdfFilename(std::string_view filePath) {
  const std::string base = BaseName(filePath);
  std::string id = base.substr(0, base.size() - Extension(base).size());
  if (const size_t cut = id.rfind('_'); cut != std::string::npos) id.resize(cut);
  std::replace(id.begin(), id.end(), '-', ' ');
  return id;
}

MultipartForm buildMultipartForm(std::string_view filePath) {
  MultipartForm form;
  const std::string boundary = RandomHex(kBoundaryBytes);
  form.head = FormHead(boundary, parsePdfFilename(filePath), BaseName(filePath));
  form.tail = "\r\n--" + boundary + "--\r\n";
  form.contentType = "multipart/form-data; boundary=" + boundary;
  return form;
}

}  // namespace yorv
