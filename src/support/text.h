// Small text helpers shared across the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace yorv {

// Decodes one UTF-8 sequence at s[i]. Returns the code point and sets `len`
// to its byte length; an invalid or truncated sequence (overlong forms and
// surrogates included) gives -1 with `len` = 1.
int32_t DecodeUtf8(std::string_view s, size_t i, size_t* len);
void AppendUtf8(std::string& out, uint32_t cp);

// Unicode white space: \t \n \v \f \r, blank, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsUnicodeSpace(int32_t cp);
// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
bool IsBlank(std::string_view s);

std::string ToLowerAscii(std::string_view s);

// An address for error texts: a password in its user information is
// written as "xxxxx" ("https://svc:xxxxx@host/"). Purely lexical, so that it
// also holds for addresses no parser accepts: the user information runs from
// after the first "://" (or the start) to the last "@", and the password
// from its first ":". A text with no such part comes back unchanged.
std::string RedactedUrl(std::string_view url);

// Appends s as a JSON string: quotation mark and backslash escaped, \b \f
// \n \r \t, other control characters as \u00xx (lower-case hex), < > & as
// \u003c \u003e \u0026, U+2028 and U+2029 escaped, and every byte that is not
// valid UTF-8 as \ufffd. Everything else is copied unchanged.
void AppendJsonString(std::string& out, std::string_view s);
// The same without the quotation marks, for a string written in pieces
// (each piece whole UTF-8 sequences).
void AppendJsonStringContent(std::string& out, std::string_view s);

// Appends s from `i` up to the first byte `plain` refuses, and returns
// where it stopped: escaping text goes a run at a time, not a byte.
template <typename Plain>
size_t AppendPlainRun(std::string& out, std::string_view s, size_t i, Plain plain) {
  size_t end = i;
  while (end < s.size() && plain(static_cast<unsigned char>(s[end]))) ++end;
  out.append(s.substr(i, end - i));
  return end;
}

}  // namespace yorv
