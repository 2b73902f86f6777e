#include "body/json_write.h"

#include <gtest/gtest.h>

#include <string>

namespace yorv {
namespace {

TEST(JsonWrite, SortsMembersByByteOrderAtEveryDepth) {
  JsonObject inner;
  inner.set("z", JsonValue(1.0));
  inner.set("\xC3\xA9", JsonValue(2.0));  // é sorts after every ASCII name
  inner.set("Z", JsonValue(JsonArray{}));
  JsonArray list;
  list.emplace_back(std::move(inner));
  list.emplace_back(JsonObject{});
  list.emplace_back();
  JsonObject doc;
  doc.set("b", JsonValue(true));
  doc.set("a", JsonValue(std::move(list)));
  doc.set("B", JsonValue(false));
  doc.set("b", JsonValue(std::string("<tag> & \"q\"\n\xE2\x80\xA8")));  // replaces
  std::string out;
  appendJson(out, doc);
  EXPECT_EQ(out,
            "{\"B\":false,\"a\":[{\"Z\":[],\"z\":1,\"\xC3\xA9\":2},{},null],"
            "\"b\":\"\\u003ctag\\u003e \\u0026 \\\"q\\\"\\n\\u2028\"}");
}

TEST(JsonWrite, AppendsToWhatIsThere) {
  std::string out = "x";
  appendJson(out, JsonValue(-0.0));
  appendJson(out, JsonValue(std::string("")));
  EXPECT_EQ(out, "x-0\"\"");
}

}  // namespace
}  // namespace yorv
