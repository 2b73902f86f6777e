#include "body/mapper.h"

#include <algorithm>

#include "body/json_write.h"

namespace yorv {
namespace {

constexpr std::string_view kDepartments = "caseDepartments";
constexpr std::string_view kInformed = "incidentInformed";

}  // namespace

std::optional<JsonValue> resolvePath(const JsonObject& data, std::string_view path) {
  JsonObject obj = data;
  while (true) {
    const size_t dot = path.find('.');
    std::optional<JsonValue> v = obj.find(path.substr(0, dot));
    if (!v || dot == std::string_view::npos) return v;
    std::optional<JsonObject> inner = v->ifObject();
    if (!inner) return std::nullopt;
    obj = *inner;
    path.remove_prefix(dot + 1);
  }
}

std::vector<std::string> buildInformed(const JsonObject& source) {
  std::vector<std::string> entries;
  std::optional<JsonValue> departments = source.find(kDepartments);
  std::optional<JsonArray> list = departments ? departments->ifArray() : std::nullopt;
  if (!list) return entries;
  for (const JsonValue item : *list) {
    std::optional<JsonObject> dept = item.ifObject();
    if (!dept) continue;
    std::string entry;
    if (std::optional<JsonValue> name = dept->find("viewName")) {
      if (std::optional<std::string_view> s = name->ifString()) entry = *s;
    }
    std::optional<JsonValue> vehicles = dept->find("caseVehicles");
    std::optional<JsonArray> vlist = vehicles ? vehicles->ifArray() : std::nullopt;
    bool first = true;
    for (const JsonValue v : vlist ? *vlist : JsonArray(nullptr, 0, 0)) {
      std::optional<JsonObject> vehicle = v.ifObject();
      std::optional<JsonValue> vname = vehicle ? vehicle->find("viewName") : std::nullopt;
      std::optional<std::string_view> s = vname ? vname->ifString() : std::nullopt;
      if (!s || s->empty()) continue;
      entry += first ? " (" : ", ";
      entry += *s;
      first = false;
    }
    if (!first) entry += ')';
    if (!entry.empty()) entries.push_back(std::move(entry));
  }
  return entries;
}

MappedIncident applyMapping(const JsonObject& source) {
  MappedIncident result;
  result.informed = buildInformed(source);
  for (const FieldMapping& row : defaultFieldMapping) {
    if (std::optional<JsonValue> v = resolvePath(source, row.source)) result.members.emplace_back(row.target, *v);
  }
  std::sort(result.members.begin(), result.members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return result;
}

bool mappingReads(std::string_view topLevelName) {
  if (topLevelName == kDepartments) return true;
  for (const FieldMapping& row : defaultFieldMapping) {
    if (row.source.substr(0, row.source.find('.')) == topLevelName) return true;
  }
  return false;
}

bool appendMapped(std::string& out, const MappedIncident& doc, size_t maxSize) {
  out += '{';
  bool informed = doc.informed.empty();  // written, or nothing to write
  bool first = true;
  auto writeInformed = [&] {
    if (!first) out += ',';
    first = false;
    informed = true;
    if (!appendJsonString(out, kInformed, maxSize)) return false;
    out += ":[";
    for (size_t i = 0; i < doc.informed.size(); ++i) {
      if (i > 0) out += ',';
      if (!appendJsonString(out, doc.informed[i], maxSize)) return false;
    }
    out += ']';
    return true;
  };
  for (const auto& [name, value] : doc.members) {
    if (!informed && kInformed < name && !writeInformed()) return false;
    if (!first) out += ',';
    first = false;
    if (!appendJsonString(out, name, maxSize)) return false;
    out += ':';
    if (!appendJson(out, value, maxSize)) return false;
  }
  if (!informed && !writeInformed()) return false;
  out += '}';
  return out.size() <= maxSize;
}

}  // namespace yorv
