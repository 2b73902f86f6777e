#include "body/mapper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "body/json_parse.h"
#include "body/json_write.h"

namespace yorv {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

JsonObject Parse(std::string_view text) {
  Result<JsonObject> obj = parseJsonObject(text);
  EXPECT_TRUE(obj) << text << ": " << (obj ? "" : obj.error().Text());
  return obj ? std::move(*obj) : JsonObject{};
}

std::string Map(std::string_view text) {
  std::string out;
  appendJson(out, applyMapping(Parse(text)));
  return out;
}

TEST(Mapper, InformedEntriesPerDepartment) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {R"({"viewName":"Station 1","caseVehicles":[{"viewName":"Engine 1"},{"viewName":"Ladder 1"}]})",
       {"Station 1 (Engine 1, Ladder 1)"}},
      {R"({"viewName":"Station 2","caseVehicles":[]})", {"Station 2"}},
      {R"({"viewName":"Station 2"})", {"Station 2"}},
      {R"({"viewName":"Station 2","caseVehicles":{"viewName":"Engine 5"}})", {"Station 2"}},
      {R"({"viewName":"Station 3","caseVehicles":[{"viewName":""},{"viewName":"Engine 7"},{"viewName":7},"Engine 8",{}]})",
       {"Station 3 (Engine 7)"}},
      {R"({"caseVehicles":[{"viewName":"Engine 9"}]})", {" (Engine 9)"}},
      {R"({"viewName":null,"caseVehicles":[{"viewName":"Engine 9"}]})", {" (Engine 9)"}},
      {R"({"viewName":""})", {}},
      {R"({})", {}},
      {R"("Station 4")", {}},
      {R"({"viewName":" Station 5 "})", {" Station 5 "}},
  };
  for (const auto& [dept, want] : cases) {
    const std::string doc = std::string(R"({"caseDepartments":[)") + dept + "]}";
    EXPECT_THAT(buildInformed(Parse(doc)), ElementsAreArray(want)) << dept;
  }
  EXPECT_THAT(buildInformed(Parse(R"({"caseDepartments":[{"viewName":"A"},{"viewName":"A"}]})")),
              ElementsAre("A", "A"));
  EXPECT_THAT(buildInformed(Parse(R"({"caseDepartments":{"viewName":"A"}})")), IsEmpty());
  EXPECT_THAT(buildInformed(Parse(R"({"CaseDepartments":[{"viewName":"A"}]})")), IsEmpty());
}

TEST(Mapper, ResolvePath) {
  const JsonObject doc = Parse(R"({"a":{"b":{"c":1},"n":null},"s":"x","d.e":2})");
  EXPECT_NE(resolvePath(doc, "a.b.c"), nullptr);
  EXPECT_NE(resolvePath(doc, "a"), nullptr);
  const JsonValue* n = resolvePath(doc, "a.n");
  ASSERT_NE(n, nullptr);
  EXPECT_TRUE(n->isNull());
  EXPECT_EQ(resolvePath(doc, "a.x"), nullptr);
  EXPECT_EQ(resolvePath(doc, "s.length"), nullptr);
  EXPECT_EQ(resolvePath(doc, "a.n.c"), nullptr);
  EXPECT_EQ(resolvePath(doc, "d.e"), nullptr);  // a dotted name cannot be reached
  EXPECT_EQ(resolvePath(doc, "A"), nullptr);
}

TEST(Mapper, ApplyMapping) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"caseinfo":"i","casenumber":"4711","caseheadword":"Fire","casetime":"2024-08-15T10:00:00",
          "casecategory":"B2","caselocation":"Main St 1","extra":1,
          "caseDepartments":[{"viewName":"Station 1","caseVehicles":[{"viewName":"Engine 1"}]}]})",
       R"j({"incidentCategory":"B2","incidentId":"4711","incidentInfo":"i","incidentInformed":["Station 1 (Engine 1)"],)j"
       R"("incidentLocation":"Main St 1","incidentStart":"2024-08-15T10:00:00","incidentTitle":"Fire"})"},
      {R"({"other":1})", "{}"},
      {"null", "{}"},
      {R"({"casenumber":null,"caseinfo":{"z":[3,{"b":1,"a":2}],"a":true}})",
       R"({"incidentId":null,"incidentInfo":{"a":true,"z":[3,{"a":2,"b":1}]}})"},
      {R"({"casenumber":4711,"caseDepartments":[{"viewName":""},{}]})", R"({"incidentId":4711})"},
      {R"({"CASENUMBER":1,"caseNumber":2})", "{}"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Map(in), want) << in;
}

}  // namespace
}  // namespace yorv
