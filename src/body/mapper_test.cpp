/*
 * Checks the mapping at three levels: the department strings alone, single path lookups, and the
 * final output text. The helpers take JSON text, parse it and run the code under test, so a case
 * is just an input and the result wanted. Parse feeds both Informed and Map, and a text it cannot
 * parse is recorded as a failure without stopping the test.
 */
#include "body/internal/mapper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "body/internal/json_parse.h"

namespace yorv {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

JsonDocument Parse(std::string_view text) {
  Result<JsonDocument> doc = ParseJsonObject(std::string(text));
  EXPECT_TRUE(doc) << text << ": " << (doc ? "" : doc.error().Text());
  // The failure is already recorded above; a null document lets the remaining cases run.
  return doc ? std::move(*doc) : *ParseJson("null");
}

std::vector<std::string> Informed(std::string_view text) { return BuildInformed(Parse(text).RootObject()); }

std::string Map(std::string_view text) {
  const JsonDocument doc = Parse(text);
  std::string out;
  AppendMapped(out, ApplyMapping(doc.RootObject()));
  return out;
}

TEST(Mapper, InformedEntriesPerDepartment) {
  // Of Station 3's five vehicles only Engine 7 counts: the others have an empty name, a number as
  // name, no object around the name, or no name. A department without a usable name still yields
  // an entry if it has a named vehicle, and that entry starts with the blank before the bracket.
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
    // The department is pasted in as raw JSON, which lets one case be a bare string instead of an
    // object.
    const std::string doc = std::string(R"({"caseDepartments":[)") + dept + "]}";
    EXPECT_THAT(Informed(doc), ElementsAreArray(want)) << dept;
  }
  // Equal departments are kept twice; below, a lone object in place of the array and a name in
  // other case both give nothing.
  EXPECT_THAT(Informed(R"({"caseDepartments":[{"viewName":"A"},{"viewName":"A"}]})"), ElementsAre("A", "A"));
  EXPECT_THAT(Informed(R"({"caseDepartments":{"viewName":"A"}})"), IsEmpty());
  EXPECT_THAT(Informed(R"({"CaseDepartments":[{"viewName":"A"}]})"), IsEmpty());
}

TEST(Mapper, ResolvePath) {
  const JsonDocument parsed = Parse(R"({"a":{"b":{"c":1},"n":null},"s":"x","d.e":2})");
  const JsonObject doc = parsed.RootObject();
  EXPECT_TRUE(ResolvePath(doc, "a.b.c"));
  EXPECT_TRUE(ResolvePath(doc, "a"));
  // A null member is found, yet a path leading on through it, as in "a.n.c" below, is not.
  const std::optional<JsonValue> n = ResolvePath(doc, "a.n");
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->IsNull());
  EXPECT_FALSE(ResolvePath(doc, "a.x"));
  EXPECT_FALSE(ResolvePath(doc, "s.length"));
  EXPECT_FALSE(ResolvePath(doc, "a.n.c"));
  EXPECT_FALSE(ResolvePath(doc, "d.e"));  // a dotted name cannot be reached
  EXPECT_FALSE(ResolvePath(doc, "A"));
}

TEST(Mapper, ApplyMapping) {
  // The first expected text needs the raw string delimiter j because it contains a bracket
  // followed by a quotation mark, which would end a plain raw string. The nested case shows that
  // members inside a copied value are sorted as well: z before a in the input becomes a before z.
  // Departments that yield no entry leave out "incidentInformed" altogether.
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
