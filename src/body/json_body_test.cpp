#include "body/json_body.h"

#include <gtest/gtest.h>
#include <unistd.h>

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

TEST(JsonBody, ReadsTheOpenedFile) {
  char tmpl[] = "/tmp/yorv-json-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::ofstream(dir + "/good.json") << R"({"casenumber":"1"})";
  std::ofstream(dir + "/bad.json") << "{";
  std::ofstream(dir + "/empty.json");
  std::ofstream(dir + "/huge.json");
  ASSERT_EQ(truncate((dir + "/huge.json").c_str(), kMaxJsonFileBytes + 1), 0);
  auto build = [&](const std::string& name) {
    const std::string path = dir + "/" + name;
    Result<OpenedFile> f = OpenRegularFile(path);
    EXPECT_TRUE(f) << name;
    return f ? buildJSONBody(*f, path) : Fail(f.error());
  };

  EXPECT_EQ(build("good.json").value_or(""), R"({"incidentId":"1"})");
  EXPECT_EQ(build("bad.json").error().Text(), "invalid JSON in bad.json: incomplete JSON at offset 1");
  EXPECT_TRUE(build("empty.json").error().Is(ErrEmptyFile()));
  EXPECT_EQ(build("huge.json").error().Text(), "read " + dir + "/huge.json: file is larger than 16 MiB");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace yorv
