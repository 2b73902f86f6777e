// A PDF of any name and content: the form must match the agreed layout
// byte for byte. The first input byte gives the length of the file name,
// the rest after the name is the file's content, sent between the form's
// head and tail.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "body/multipart_body.h"

namespace {

[[noreturn]] void Fault(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

std::string Quoted(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t name_len = std::min<size_t>(data[0], input.size());
  // A name the file system takes: no "/" or NUL, not "." or "..".
  std::string name(input.substr(0, name_len));
  for (char& c : name) {
    if (c == '/' || c == '\0') c = '_';
  }
  if (name.empty() || name == "." || name == "..") name = "f" + name;
  const std::string_view content = input.substr(name_len);

  const std::string id = yorv::ParsePdfFilename("/some/dir/" + name);
  if (id.find('-') != std::string::npos || id.size() > name.size()) Fault("bad id", id);
  if (name.find_first_of("._") == std::string::npos && id.size() != name.size()) Fault("id lost text", id);

  const yorv::MultipartForm form = yorv::BuildMultipartForm("/some/dir/" + name);

  const std::string_view prefix = "multipart/form-data; boundary=";
  const std::string& type = form.content_type;
  if (type.rfind(prefix, 0) != 0 || type.size() != prefix.size() + 60) Fault("bad content type", type);
  const std::string b = type.substr(prefix.size());
  if (b.find_first_not_of("0123456789abcdef") != std::string::npos) Fault("bad boundary", b);
  const std::string want = "--" + b + "\r\nContent-Disposition: form-data; name=\"incidentId\"\r\n\r\n" + id +
                           "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                           Quoted(name) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
                           std::string(content) + "\r\n--" + b + "--\r\n";
  const std::string body = form.head + std::string(content) + form.tail;
  if (body != want) Fault("layout differs", body);
  return 0;
}
