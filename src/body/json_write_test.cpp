/*
 * Checks the writer by parsing JSON text and comparing what is written back. Expected strings pin
 * member order, escaping and appending. The limit test checks both the refusal and how far output
 * may run over.
 */
#include "body/internal/json_write.h"

#include <gtest/gtest.h>

#include <string>

#include "body/internal/json_parse.h"

namespace yorv {
namespace {

std::string Write(std::string_view json) {
  Result<JsonDocument> doc = ParseJson(std::string(json));
  EXPECT_TRUE(doc) << json;
  std::string out;
  if (doc) AppendJson(out, doc->Root());
  return out;
}

TEST(JsonWrite, SortsMembersByByteOrderAtEveryDepth) {
  // é sorts after every ASCII name; the later "b" replaces the first.
  EXPECT_EQ(Write("{\"b\":true,\"a\":[{\"z\":1,\"\xC3\xA9\":2,\"Z\":[]},{},null],\"B\":false,"
                  "\"b\":\"<tag> & \\\"q\\\"\\n\xE2\x80\xA8\"}"),
            "{\"B\":false,\"a\":[{\"Z\":[],\"z\":1,\"\xC3\xA9\":2},{},null],"
            "\"b\":\"\\u003ctag\\u003e \\u0026 \\\"q\\\"\\n\\u2028\"}");
}

TEST(JsonWrite, AppendsToWhatIsThere) {
  std::string out = "x";
  // The temporary document lives until the statement ends, as long as the value from Root needs
  // it.
  AppendJson(out, ParseJson("-0")->Root());
  AppendJson(out, ParseJson("\"\"")->Root());
  EXPECT_EQ(out, "x-0\"\"");
}

// Past its limit the writer stops, within a few pieces of a long string.
TEST(JsonWrite, StopsAtItsLimit) {
  const std::string lts(100'000, '<');
  const std::string doc = "[\"" + lts + "\",1]";
  Result<JsonDocument> parsed = ParseJson(doc);
  ASSERT_TRUE(parsed);
  std::string whole;
  ASSERT_TRUE(AppendJson(whole, parsed->Root()));
  EXPECT_EQ(whole.size(), 6 * lts.size() + 6);
  for (size_t limit : {size_t(0), size_t(1000), size_t(200'000), whole.size() - 1}) {
    std::string out;
    EXPECT_FALSE(AppendJson(out, parsed->Root(), limit)) << limit;
    // One 4096-byte piece can grow sixfold, to 24 * 1024 bytes, before the limit is checked.
    EXPECT_LE(out.size(), limit + 24 * 1024) << limit;
  }
  std::string out;
  // The limit is inclusive: output of exactly that size succeeds.
  EXPECT_TRUE(AppendJson(out, parsed->Root(), whole.size()));
  EXPECT_EQ(out, whole);
}

}  // namespace
}  // namespace yorv
