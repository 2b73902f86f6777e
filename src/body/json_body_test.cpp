#include "body/json_body.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace yorv {
namespace {

TEST(JsonBody, MapsContent) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"casenumber":4711})", R"({"incidentId":4711})"},
      {R"({"casenumber":12345678901234567890})", R"({"incidentId":12345678901234567000})"},
      {R"({"casenumber":2.50,"caseinfo":1.0,"casetime":-0.0})",
       R"({"incidentId":2.5,"incidentInfo":1,"incidentStart":-0})"},
      {R"({"caseheadword":"A<B>&C"})", R"({"incidentTitle":"A\u003cB\u003e\u0026C"})"},
      {"{\"caseheadword\":\"Br\xFF" "nde\"}", "{\"incidentTitle\":\"Br\xEF\xBF\xBD" "nde\"}"},
      {" \xEF\xBB\xBFnull", "invalid JSON in 4711.json: syntax error at offset 1"},
      {"\n{}\n", "{}"},
      {"null", "{}"},
      {"[]", "invalid JSON in 4711.json: the document is an array, not an object"},
      {"{} {}", "invalid JSON in 4711.json: extra data at offset 3"},
      {"\xEF\xBB\xBF{}", "invalid JSON in 4711.json: syntax error at offset 0"},
  };
  for (const auto& [in, want] : cases) {
    Result<std::string> body = buildJSONBodyFromContent(in, "4711.json");
    EXPECT_EQ(body ? *body : body.error().Text(), want) << in;
  }
}

TEST(JsonBody, ErrorsKeepTheirIdentity) {
  for (const char* blank : {"", " \n\t\r\n ", "\xC2\xA0\xE3\x80\x80\v\f"}) {
    Result<std::string> body = buildJSONBodyFromContent(blank, "x.json");
    ASSERT_FALSE(body);
    EXPECT_TRUE(body.error().Is(ErrEmptyFile())) << body.error().Text();
  }
  Result<std::string> bad = buildJSONBodyFromContent("[1]", "x.json");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().Is(ErrEmptyFile()));
  ASSERT_TRUE(bad.error().Cause());
  EXPECT_EQ(bad.error().Text(), "invalid JSON in x.json: " + bad.error().Cause().Text());
}

TEST(JsonBody, ReadsTheFile) {
  char tmpl[] = "/tmp/yorv-json-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::ofstream(dir + "/good.json") << R"({"casenumber":"1"})";
  std::ofstream(dir + "/bad.json") << "{";
  std::ofstream(dir + "/empty.json");

  Result<std::string> good = buildJSONBody(dir + "/good.json");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, R"({"incidentId":"1"})");
  Result<std::string> bad = buildJSONBody(dir + "/bad.json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid JSON in bad.json: incomplete JSON at offset 1");
  Result<std::string> empty = buildJSONBody(dir + "/empty.json");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(ErrEmptyFile()));
  Result<std::string> gone = buildJSONBody(dir + "/gone.json");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "open " + dir + "/gone.json: no such file or directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace yorv
