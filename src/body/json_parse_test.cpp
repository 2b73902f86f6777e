#include "body/internal/json_parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "body/internal/json_write.h"

namespace yorv {
namespace {

// The document as the writer puts it, or "error: <text>".
std::string Reparse(std::string_view content) {
  Result<JsonDocument> doc = ParseJson(std::string(content));
  if (!doc) return "error: " + doc.error().Text();
  std::string out;
  AppendJson(out, doc->Root());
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
      {"-1" + std::string(400, '0'),
       "error: number -100000000000000000000000000000000000000... is out of range at offset 402"},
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
      {"[\"\\ud800\\u0041\"]",
       "[\"\xEF\xBF\xBD"
       "A\"]"},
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
  Result<JsonDocument> null_doc = ParseJsonObject(" null ");
  ASSERT_TRUE(null_doc);
  EXPECT_TRUE(null_doc->RootObject().empty());
  ASSERT_TRUE(ParseJsonObject("{\"a\":1}"));
  const std::pair<const char*, const char*> refused[] = {
      {"[]", "the document is an array, not an object"},
      {"\"s\"", "the document is a string, not an object"},
      {"3", "the document is a number, not an object"},
      {"true", "the document is a boolean, not an object"},
  };
  for (const auto& [in, want] : refused) {
    Result<JsonDocument> r = ParseJsonObject(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().Text(), want);
  }
}

// The tree takes 8 bytes a value, a member's name counted as one, and a
// text only where the source does not hold it as it stands; the budget is
// exact to the byte.
TEST(JsonParse, TreeCostsEightBytesAValueAndKeepsItsBudget) {
  const struct {
    const char* json;
    size_t bytes;
  } cases[] = {
      {"null", 8},
      {"[1,2.5,-0,true]", 5 * 8},
      {R"({"a":"xy","b":[1,{}]})", 7 * 8},
      {R"(["a\nb"])", 2 * 8 + 3},  // an escape: the text is the tree's own
      {"[\"\xFF\"]", 2 * 8 + 3},   // so is a replaced byte
      {"[\"\xC3\xA9\", \"\\u00e9\"]", 3 * 8 + 2},
  };
  for (const auto& c : cases) {
    Result<JsonDocument> doc = ParseJson(c.json, {.max_tree_bytes = c.bytes});
    ASSERT_TRUE(doc) << c.json << ": " << doc.error().Text();
    EXPECT_EQ(doc->TreeBytes(), c.bytes) << c.json;
    Result<JsonDocument> over = ParseJson(c.json, {.max_tree_bytes = c.bytes - 1});
    ASSERT_FALSE(over) << c.json;
    EXPECT_TRUE(over.error().Is(ErrJsonTreeTooLarge())) << over.error().Text();
  }
  // A megabyte of zeros stops at its budget, with where it stopped.
  std::string zeros = "[0";
  for (int i = 0; i < 500'000; ++i) zeros += ",0";
  zeros += "]";
  Result<JsonDocument> doc = ParseJson(zeros, {.max_tree_bytes = 80'000});
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().Text(), "the values kept need more than 80000 bytes at offset 20000");
}

// Members of the top-level object that are not asked for are read as
// strictly as the rest but take no room; a kept member's last value counts.
TEST(JsonParse, LeavesOutTopLevelMembersNotAskedFor) {
  const JsonParseOptions keep_k{.keep_member = [](std::string_view name) { return name == "k"; }};
  std::string big = R"({"x":[)";
  for (int i = 0; i < 100'000; ++i) big += R"({"k":[0,"\u0041"]},)";
  big += R"(0],"k":{"k":1,"x":2},"y":"\u00e9")";
  big += "}";
  Result<JsonDocument> doc = ParseJsonObject(big, keep_k);
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(doc->TreeBytes(), 7 * 8u);
  std::string out;
  AppendJson(out, doc->Root());
  EXPECT_EQ(out, R"({"k":{"k":1,"x":2}})");

  const std::pair<std::string, std::string> cases[] = {
      {R"({"k":1,"x":{"k":2},"k":3})", R"({"k":3})"},
      {R"({"x":1,"k":[{"x":1}]})", R"({"k":[{"x":1}]})"},
      {R"({"x":[1e400],"k":1})", "error: number 1e400 is out of range at offset 11"},
      {R"({"x":[1,],"k":1})", "error: syntax error at offset 8"},
      {R"({"x":"\ud800","k":"\ud800"})", "{\"k\":\"\xEF\xBF\xBD\"}"},
      {R"({"\u006b":1})", R"({"k":1})"},
      {R"([{"x":1}])", R"([{"x":1}])"},  // only an object's members are chosen
  };
  for (const auto& [in, want] : cases) {
    Result<JsonDocument> d = ParseJson(in, keep_k);
    std::string got = d ? std::string() : "error: " + d.error().Text();
    if (d) AppendJson(got, d->Root());
    EXPECT_EQ(got, want) << in;
  }
}

}  // namespace
}  // namespace yorv
