// Maps an incident from the naming of the system that writes the files to
// the API's naming.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "body/json_value.h"

namespace yorv {

struct FieldMapping {
  std::string_view target;  // member of the output document
  std::string_view source;  // path into the input, "." between member names
};

inline constexpr std::array<FieldMapping, 6> defaultFieldMapping{{
    {"incidentId", "casenumber"},
    {"incidentTitle", "caseheadword"},
    {"incidentStart", "casetime"},
    {"incidentCategory", "casecategory"},
    {"incidentLocation", "caselocation"},
    {"incidentInfo", "caseinfo"},
}};

// Looks a path up: the text before the first "." names a member of `data`,
// the rest is looked up in that member if it is an object. A member present
// as null is found. nullptr when not found.
const JsonValue* resolvePath(const JsonObject& data, std::string_view path);
JsonValue* resolvePath(JsonObject& data, std::string_view path);

// The department entries of "incidentInformed": per usable department its
// name, then " (" + its named vehicles joined by ", " + ")" if it has any.
std::vector<std::string> buildInformed(const JsonObject& source);

// The output document: each mapped member whose path resolves, and
// "incidentInformed" when there are entries. The found values are moved out
// of `source`, which is spent afterwards.
JsonObject applyMapping(JsonObject&& source);

}  // namespace yorv
