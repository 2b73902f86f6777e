// Any bytes as a log value: written bare only when that is unambiguous, and
// otherwise quoted so that undoing the escapes gives the bytes back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/logger.h"
#include "support/text.h"

namespace {

[[noreturn]] void Fault(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0, len = 0; i < s.size(); i += len) {
    if (yorv::DecodeUtf8(s, i, &len) < 0) return false;
  }
  return true;
}

bool Hex(std::string_view s, size_t at, int digits, uint32_t& v) {
  // Checked first, so an escape cut short by the end of the value fails instead of reading past
  // it. Only lower-case letters pass; 1f gives 1 * 16 + 15 = 31, and eight digits just fill the 32
  // bits of v.
  if (at + static_cast<size_t>(digits) > s.size()) return false;
  v = 0;
  for (int k = 0; k < digits; ++k) {
    const char c = s[at + static_cast<size_t>(k)];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return false;
    }
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return true;
}

// The bytes a quoted value stands for; faults on anything malformed.
std::string Unquote(std::string_view q) {
  // The size test comes first: it keeps front() off an empty view and rejects a lone quote, which
  // would otherwise be both the first and the last character.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') Fault("not quoted", q);
  const std::string_view in = q.substr(1, q.size() - 2);
  if (!ValidUtf8(in)) Fault("raw invalid UTF-8 inside quotes", q);
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    // A quote that belongs to an escape is not seen here, since ++i below steps over it. The
    // unsigned c matters: as a signed char, bytes from 0x80 up would be negative and pass for
    // control bytes.
    if (c == '"' || c < 0x20 || c == 0x7F) Fault("raw quote or control byte", q);
    if (c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    if (++i == in.size()) Fault("dangling backslash", q);
    uint32_t v;
    switch (in[i]) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case 'x':
        if (!Hex(in, i + 1, 2, v)) Fault("bad \\x", q);
        out += static_cast<char>(v);
        i += 2;
        break;
      case 'u':
        if (!Hex(in, i + 1, 4, v)) Fault("bad \\u", q);
        yorv::AppendUtf8(out, v);
        i += 4;
        break;
      case 'U':
        if (!Hex(in, i + 1, 8, v)) Fault("bad \\U", q);
        yorv::AppendUtf8(out, v);
        i += 8;
        break;
      default:
        Fault("unknown escape", q);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  std::string line = "k=";
  yorv::AppendLogValue(line, value);
  if (line.compare(0, 2, "k=") != 0) Fault("did not append", line);
  const std::string_view written = std::string_view(line).substr(2);
  // A value that itself starts with a quote but was written bare goes on to Unquote and faults
  // there: "a" would come back as a.
  if (written.empty() || written.front() != '"') {
    // An empty value must be quoted: bare, it would equal the value and pass the first test.
    if (written != value || value.empty()) Fault("bare value changed", written);
    for (char ch : value) {
      const auto c = static_cast<unsigned char>(ch);
      if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7F) Fault("bare value needs quotes", value);
    }
    if (!ValidUtf8(value)) Fault("bare invalid UTF-8", value);
    return 0;
  }
  if (Unquote(written) != value) Fault("quoting loses bytes", written);
  return 0;
}
