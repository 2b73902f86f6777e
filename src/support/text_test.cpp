#include "support/text.h"

#include <gtest/gtest.h>

namespace yorv {
namespace {

TEST(Text, TrimSpaceIsUnicodeAware) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a b \t\r\n", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},  // no-break space, ideographic space
      {"\xE2\x80\x83 \xC2\x85", ""},   // em space, next line
      {"\xFF x \xFF", "\xFF x \xFF"},  // invalid bytes are not space
      {"\v\fz", "z"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want);
  EXPECT_TRUE(IsBlank(" \t"));
  EXPECT_FALSE(IsBlank(" - "));
}

TEST(Text, DecodeUtf8RejectsMalformedSequences) {
  const std::pair<std::string, int32_t> cases[] = {
      {"A", 'A'},
      {"\xC3\xA9", 0xE9},
      {"\xF0\x9F\x98\x80", 0x1F600},
      {"\xC0\xAF", -1},          // overlong
      {"\xED\xA0\x80", -1},      // surrogate
      {"\xE2\x82", -1},          // truncated
      {"\xF4\x90\x80\x80", -1},  // beyond U+10FFFF
      {"\x80", -1},
  };
  for (const auto& [in, want] : cases) {
    size_t len;
    EXPECT_EQ(DecodeUtf8(in, 0, &len), want) << in;
    if (want < 0) {
      EXPECT_EQ(len, 1u);
    }
  }
}

TEST(Text, JsonStringEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x01\x1f\0", 3), "\"\\u0001\\u001f\\u0000\""},
      {"<a>&", "\"\\u003ca\\u003e\\u0026\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\\u2028\\u2029\""},
      {"ok\xFFz", "\"ok\\ufffdz\""},
      {"Gr\xC3\xBC\xC3\x9F", "\"Gr\xC3\xBC\xC3\x9F\""},
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    AppendJsonString(out, in);
    EXPECT_EQ(out, want);
  }
}

// The password never survives, whatever else is wrong with the address.
TEST(Text, RedactedUrl) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://svc:pw@host/x?y#z", "https://svc:xxxxx@host/x?y#z"},
      {"https://svc:@host", "https://svc:xxxxx@host"},
      {"https://:pw@host", "https://:xxxxx@host"},
      {"svc:pw@host", "svc:xxxxx@host"},
      {"https://svc:p/w?#@x@host:1/a", "https://svc:xxxxx@host:1/a"},
      {"ht tp://svc:p w\x01@host", "ht tp://svc:xxxxx@host"},
      {"https://svc:p://w@host", "https://svc:xxxxx@host"},
      {"https://svc@host/", "https://svc@host/"},
      {"https://host:8443/p", "https://host:8443/p"},
      {"user@host:pw", "user@host:pw"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactedUrl(in), want) << in;
}

}  // namespace
}  // namespace yorv
