/*
 * Turns an incident's JSON object into the text of the output object. ApplyMapping collects the
 * table's values through ResolvePath and the department strings through BuildInformed, then sorts
 * the members by target name. AppendMapped writes them in that order and depends on it to slot in
 * the department list, which travels apart from the members. MappingReads answers from the same
 * table whether a top-level input name is used.
 */
#include "body/internal/mapper.h"

#include <algorithm>

#include "body/internal/json_write.h"

namespace yorv {
namespace {

constexpr std::string_view kDepartments = "caseDepartments";
constexpr std::string_view kInformed = "incidentInformed";

}  // namespace

std::optional<JsonValue> ResolvePath(const JsonObject& data, std::string_view path) {
  JsonObject obj = data;
  while (true) {
    const size_t dot = path.find('.');
    // For "a.b.c" the rounds look up a, then b, then c; once no dot is left, substr takes the
    // whole rest.
    std::optional<JsonValue> v = obj.Find(path.substr(0, dot));
    // A miss and the last name both end here, so a member that is null comes back as a value, not
    // as nullopt.
    if (!v || dot == std::string_view::npos) return v;
    std::optional<JsonObject> inner = v->IfObject();
    if (!inner) return std::nullopt;
    obj = *inner;
    path.remove_prefix(dot + 1);
  }
}

std::vector<std::string> BuildInformed(const JsonObject& source) {
  std::vector<std::string> entries;
  std::optional<JsonValue> departments = source.Find(kDepartments);
  std::optional<JsonArray> list = departments ? departments->IfArray() : std::nullopt;
  if (!list) return entries;
  for (const JsonValue item : *list) {
    std::optional<JsonObject> dept = item.IfObject();
    if (!dept) continue;
    std::string entry;
    if (std::optional<JsonValue> name = dept->Find("viewName")) {
      if (std::optional<std::string_view> s = name->IfString()) entry = *s;
    }
    std::optional<JsonValue> vehicles = dept->Find("caseVehicles");
    std::optional<JsonArray> vlist = vehicles ? vehicles->IfArray() : std::nullopt;
    bool first = true;
    for (const JsonValue v : vlist ? *vlist : JsonArray(nullptr, 0, 0)) {
      std::optional<JsonObject> vehicle = v.IfObject();
      std::optional<JsonValue> vname = vehicle ? vehicle->Find("viewName") : std::nullopt;
      std::optional<std::string_view> s = vname ? vname->IfString() : std::nullopt;
      if (!s || s->empty()) continue;
      // Engine 1 and Ladder 1 add " (Engine 1" and ", Ladder 1". Unusable names leave first alone,
      // so the bracket is closed below just when one was opened.
      entry += first ? " (" : ", ";
      entry += *s;
      first = false;
    }
    if (!first) entry += ')';
    if (!entry.empty()) entries.push_back(std::move(entry));
  }
  return entries;
}

MappedIncident ApplyMapping(const JsonObject& source) {
  MappedIncident result;
  result.informed = BuildInformed(source);
  for (const FieldMapping& row : kDefaultFieldMapping) {
    if (std::optional<JsonValue> v = ResolvePath(source, row.source)) result.members.emplace_back(row.target, *v);
  }
  std::sort(result.members.begin(), result.members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return result;
}

bool MappingReads(std::string_view top_level_name) {
  if (top_level_name == kDepartments) return true;
  for (const FieldMapping& row : kDefaultFieldMapping) {
    if (row.source.substr(0, row.source.find('.')) == top_level_name) return true;
  }
  return false;
}

bool AppendMapped(std::string& out, const MappedIncident& doc, size_t max_size) {
  out += '{';
  bool informed = doc.informed.empty();  // written, or nothing to write
  bool first = true;
  // Shares first with the member loop, so whichever part is written first goes without a comma.
  auto write_informed = [&] {
    if (!first) out += ',';
    first = false;
    informed = true;
    if (!AppendJsonStringWithin(out, kInformed, max_size)) return false;
    out += ":[";
    for (size_t i = 0; i < doc.informed.size(); ++i) {
      if (i > 0) out += ',';
      if (!AppendJsonStringWithin(out, doc.informed[i], max_size)) return false;
    }
    out += ']';
    return true;
  };
  for (const auto& [name, value] : doc.members) {
    // "incidentInfo" is a prefix of "incidentInformed" and sorts before it, "incidentLocation"
    // sorts after it, so the list lands between the two.
    if (!informed && kInformed < name && !write_informed()) return false;
    if (!first) out += ',';
    first = false;
    if (!AppendJsonStringWithin(out, name, max_size)) return false;
    out += ':';
    if (!AppendJson(out, value, max_size)) return false;
  }
  // Still unwritten when no member sorts after the list, for instance when incidentId is the only
  // member.
  if (!informed && !write_informed()) return false;
  out += '}';
  // Covers the punctuation added without a check of its own; text already in out before the call
  // counts towards max_size too.
  return out.size() <= max_size;
}

}  // namespace yorv
