// Maps an incident from the naming of the system that writes the files to
// the API's naming.
#pragma once

#include <array>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "body/internal/json_value.h"

namespace yorv {

struct FieldMapping {
  std::string_view target;  // member of the output document
  std::string_view source;  // path into the input, "." between member names
};

inline constexpr std::array<FieldMapping, 6> kDefaultFieldMapping{{
    {"incidentId", "casenumber"},
    {"incidentTitle", "caseheadword"},
    {"incidentStart", "casetime"},
    {"incidentCategory", "casecategory"},
    {"incidentLocation", "caselocation"},
    {"incidentInfo", "caseinfo"},
}};

// Looks a path up: the text before the first "." names a member of `data`,
// the rest is looked up in that member if it is an object. A member present
// as null is found.
std::optional<JsonValue> ResolvePath(const JsonObject& data, std::string_view path);

// The department entries of "incidentInformed": per usable department its
// name, then " (" + its named vehicles joined by ", " + ")" if it has any.
std::vector<std::string> BuildInformed(const JsonObject& source);

// The output document: each mapped member whose path resolves (a view into
// the source's document, which must outlive it), and "incidentInformed"
// when there are entries.
struct MappedIncident {
  std::vector<std::pair<std::string_view, JsonValue>> members;  // by target name, in byte order
  std::vector<std::string> informed;
};
MappedIncident ApplyMapping(const JsonObject& source);

// True for a member of the input's top-level object that the mapping reads:
// every other member can be left out of the parsed tree.
bool MappingReads(std::string_view top_level_name);

// Appends the output document as compact JSON (json_write.h), within
// `max_size` as AppendJson.
bool AppendMapped(std::string& out, const MappedIncident& doc, size_t max_size = std::numeric_limits<size_t>::max());

}  // namespace yorv
