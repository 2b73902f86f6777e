/*
 * Runs BuildJsonBodyFromContent from file content to finished body, so parsing, mapping and
 * writing are checked together. The tables put bodies and error texts in one expected column,
 * because a call gives one or the other. The error checks also follow the identity and cause
 * behind the text, which callers can test without comparing words. The size test works out the
 * byte limit itself rather than calling JsonMemoryLimit, so a change to that formula shows up
 * here.
 */
#include "body/json_body.h"

#include <gtest/gtest.h>

#include "body/internal/json_parse.h"

namespace yorv {
namespace {

TEST(JsonBody, MapsContent) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"casenumber":4711})", R"({"incidentId":4711})"},
      {R"({"casenumber":12345678901234567890})", R"({"incidentId":12345678901234567000})"},
      {R"({"casenumber":2.50,"caseinfo":1.0,"casetime":-0.0})",
       R"({"incidentId":2.5,"incidentInfo":1,"incidentStart":-0})"},
      {R"({"caseheadword":"A<B>&C"})", R"({"incidentTitle":"A\u003cB\u003e\u0026C"})"},
      {"{\"caseheadword\":\"Br\xFF"
       "nde\"}",
       "{\"incidentTitle\":\"Br\xEF\xBF\xBD"
       "nde\"}"},
      {" \xEF\xBB\xBFnull", "invalid JSON in 4711.json: syntax error at offset 1"},
      {"\n{}\n", "{}"},
      {"null", "{}"},
      {"[]", "invalid JSON in 4711.json: the document is an array, not an object"},
      {"{} {}", "invalid JSON in 4711.json: extra data at offset 3"},
      {"\xEF\xBB\xBF{}", "invalid JSON in 4711.json: syntax error at offset 0"},
  };
  for (const auto& [in, want] : cases) {
    Result<std::string> body = BuildJsonBodyFromContent(in, "4711.json");
    EXPECT_EQ(body ? *body : body.error().Text(), want) << in;
  }
}

TEST(JsonBody, ErrorsKeepTheirIdentity) {
  // The last text is U+00A0, U+3000, a vertical tab and a form feed: these count as blank too.
  for (const char* blank : {"", " \n\t\r\n ", "\xC2\xA0\xE3\x80\x80\v\f"}) {
    Result<std::string> body = BuildJsonBodyFromContent(blank, "x.json");
    ASSERT_FALSE(body);
    EXPECT_TRUE(body.error().Is(ErrEmptyFile())) << body.error().Text();
    EXPECT_EQ(body.error().Text(), "file is empty");
  }
  Result<std::string> bad = BuildJsonBodyFromContent("[1]", "x.json");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().Is(ErrEmptyFile()));
  ASSERT_TRUE(bad.error().Cause());
  EXPECT_EQ(bad.error().Text(), "invalid JSON in x.json: " + bad.error().Cause().Text());
}

// The tree and the body of a file each take at most twice the file and
// 16 KiB: a value the mapping reads that needs more fails the attempt with
// its reason; members it never reads cost nothing, however large.
TEST(JsonBody, TreeAndBodyBoundedByTheFileSize) {
  std::string zeros = "[0";
  // Gives 500,001 values in 1,000,003 bytes. Each kept value takes an 8-byte node, so about
  // 4,000,000 bytes against a limit near 2,016,000. When the array is skipped, three nodes remain:
  // the root, the name casenumber and its value.
  for (int i = 0; i < 500'000; ++i) zeros += ",0";
  zeros += "]";
  const std::string unread = R"({"other":)" + zeros + R"(,"casenumber":1})";
  const std::string read = R"({"caseinfo":)" + zeros + "}";
  // Each < is one byte in the source but six in the body, so 1,048,576 of them need 6,291,456
  // bytes against a limit of 2,113,574, while the tree stays at three nodes.
  const std::string escaped = R"({"caseheadword":")" + std::string(1 << 20, '<') + "\"}";
  auto limit = [](const std::string& s) { return std::to_string(2 * s.size() + 16384); };
  const std::pair<std::string, std::string> cases[] = {
      {unread, R"({"incidentId":1})"},
      {read, "too many values in x.json: the values kept need more than " + limit(read) + " bytes at offset "},
      {escaped, "the body of x.json would be larger than " + limit(escaped) + " bytes"},
  };
  for (const auto& [in, want] : cases) {
    Result<std::string> body = BuildJsonBodyFromContent(in, "x.json");
    const std::string got = body ? *body : body.error().Text();
    EXPECT_TRUE(got.starts_with(want)) << got.substr(0, 200);
  }
  EXPECT_TRUE(BuildJsonBodyFromContent(read, "x.json").error().Is(ErrJsonTreeTooLarge()));
  // Below the limits the same values go as they are.
  const std::string small = R"({"caseinfo":[0,0,0],"caseheadword":"<<<<"})";
  EXPECT_EQ(BuildJsonBodyFromContent(small, "x.json").value_or(""),
            R"({"incidentInfo":[0,0,0],"incidentTitle":"\u003c\u003c\u003c\u003c"})");
}

}  // namespace
}  // namespace yorv
