#include "body/multipart_body.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out += c;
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

// Appends the rest of the file to `out`, straight into its spare capacity;
// the file may have grown or shrunk since its size was taken.
Error AppendRest(int fd, const std::string& path, std::string& out) {
  for (;;) {
    size_t room = out.capacity() - out.size();
    if (room == 0) room = std::max<size_t>(out.size(), 64 * 1024);  // grown: let the string double
    ssize_t n = 0;
    int err = 0;
    const size_t old = out.size();
    out.resize_and_overwrite(old + room, [&](char* p, size_t) {
      n = ::read(fd, p + old, room);
      if (n < 0) err = errno;
      return old + static_cast<size_t>(std::max<ssize_t>(n, 0));
    });
    if (n < 0) {
      if (err == EINTR) continue;
      return SysError("read", path, err);
    }
    if (n == 0) return {};
  }
}

}  // namespace

std::string parsePdfFilename(std::string_view filePath) {
  const std::string base = BaseName(filePath);
  std::string id = base.substr(0, base.size() - Extension(base).size());
  if (const size_t cut = id.rfind('_'); cut != std::string::npos) id.resize(cut);
  std::replace(id.begin(), id.end(), '-', ' ');
  return id;
}

Result<MultipartBody> buildMultipartBody(const std::string& filePath) {
  const int fd = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", filePath, errno));
  struct stat st;
  size_t expected = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) expected = static_cast<size_t>(st.st_size);

  MultipartBody form;
  const std::string boundary = RandomHex(kBoundaryBytes);
  const std::string head = FormHead(boundary, parsePdfFilename(filePath), BaseName(filePath));
  const size_t tail_size = boundary.size() + 8;  // "\r\n--" boundary "--\r\n"
  form.body.reserve(head.size() + expected + tail_size);
  form.body += head;
  Error err = AppendRest(fd, filePath, form.body);
  ::close(fd);
  if (err) return Fail(err);
  form.body += "\r\n--";
  form.body += boundary;
  form.body += "--\r\n";
  form.contentType = "multipart/form-data; boundary=" + boundary;
  return form;
}

}  // namespace yorv
