#include "body/json_parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "body/json_write.h"

namespace yorv {
namespace {

// The document as the writer puts it, or "error: <text>".
std::string Reparse(std::string_view content) {
  Result<JsonValue> v = parseJson(content);
  if (!v) return "error: " + v.error().Text();
  std::string out;
  appendJson(out, *v);
  return out;
}

TEST(JsonParse, AcceptsExactlyOneValue) {
  const std::pair<std::string, std::string> cases[] = {
      {" \t\r\n{} \n", "{}"},
      {"null", "null"},
      {"[1,true,false,null,\"x\"]", "[1,true,false,null,\"x\"]"},
      {"-0", "-0"},
      {"{\"a\":1,\"a\":{\"b\":2},\"c\":3,\"a\":null}", "{\"a\":null,\"c\":3}"},
      {"{\"n\":\"\\u0000\"}", "{\"n\":\"\\u0000\"}"},
      {"", "error: incomplete JSON at offset 0"},
      {"{}{}", "error: extra data at offset 2"},
      {"{} x", "error: extra data at offset 3"},
      {"\xEF\xBB\xBF{}", "error: syntax error at offset 0"},
      {"{\"a\":1,}", "error: syntax error at offset 7"},
      {"/* c */ {}", "error: syntax error at offset 0"},
      {"{'a':1}", "error: syntax error at offset 1"},
      {"[01]", "error: syntax error at offset 2"},
      {"[NaN]", "error: syntax error at offset 1"},
      {"\"a\x01\"", "error: syntax error at offset 2"},
      {"\v{}", "error: syntax error at offset 0"},
      {"{\"a\":[1e400]}", "error: number 1e400 is out of range at offset 11"},
      {"-1" + std::string(400, '0'), "error: number -100000000000000000000000000000000000000... is out of range at offset 402"},
      {"[1e-400,-1e-400]", "[0,-0]"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Reparse(in), want) << in;
}

TEST(JsonParse, ReplacesBadUnicodeInsteadOfFailing) {
  const std::pair<std::string, std::string> cases[] = {
      // invalid UTF-8: one U+FFFD per bad byte, in keys too
      {"[\"x\xFFy\xE2\x82\"]", "[\"x\xEF\xBF\xBDy\xEF\xBF\xBD\xEF\xBF\xBD\"]"},
      {"{\"k\xC0\xAF\":1}", "{\"k\xEF\xBF\xBD\xEF\xBF\xBD\":1}"},
      {"[\"\xED\xA0\x80\"]", "[\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"]"},
      // unpaired surrogate escapes, upper and lower case hex
      {"[\"\\ud800\"]", "[\"\xEF\xBF\xBD\"]"},
      {"[\"\\uDC00x\"]", "[\"\xEF\xBF\xBDx\"]"},
      {"[\"\\ud800\\ud800\\udc00\"]", "[\"\xEF\xBF\xBD\xF0\x90\x80\x80\"]"},
      {"[\"\\ud83d\\ude00\"]", "[\"\xF0\x9F\x98\x80\"]"},
      {"[\"\\ud800\\u0041\"]", "[\"\xEF\xBF\xBD" "A\"]"},
      // an escaped backslash before "ud800" is plain text
      {"[\"\\\\ud800\"]", "[\"\\\\ud800\"]"},
      // a surrogate escape outside a string stays an error
      {"[\\ud800]", "error: syntax error at offset 1"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Reparse(in), want) << in;
}

TEST(JsonParse, NestsToTheLimitAndNoFurther) {
  auto nested = [](size_t depth, char open, char close, std::string_view inner) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) {
      s += open;
      if (open == '{') s += "\"k\":";
    }
    s += inner;
    s.append(depth, close);
    return s;
  };
  const std::string arrays = nested(kMaxJsonDepth, '[', ']', "");
  EXPECT_EQ(Reparse(arrays), arrays);
  const std::string objects = nested(kMaxJsonDepth - 1, '{', '}', "{}");
  EXPECT_EQ(Reparse(objects), objects);
  EXPECT_EQ(Reparse(nested(kMaxJsonDepth + 1, '[', ']', "")), "error: too deep at offset 10000");
  // Far deeper input, unclosed, fails just as quickly.
  EXPECT_EQ(Reparse(std::string(5'000'000, '[')), "error: too deep at offset 10000");
}

TEST(JsonParse, ObjectDocuments) {
  Result<JsonObject> null_doc = parseJsonObject(" null ");
  ASSERT_TRUE(null_doc);
  EXPECT_TRUE(null_doc->empty());
  ASSERT_TRUE(parseJsonObject("{\"a\":1}"));
  const std::pair<const char*, const char*> refused[] = {
      {"[]", "the document is an array, not an object"},
      {"\"s\"", "the document is a string, not an object"},
      {"3", "the document is a number, not an object"},
      {"true", "the document is a boolean, not an object"},
  };
  for (const auto& [in, want] : refused) {
    Result<JsonObject> r = parseJsonObject(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().Text(), want);
  }
}

}  // namespace
}  // namespace yorv
