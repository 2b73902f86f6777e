#include "body/mapper.h"

#include <utility>

namespace yorv {
namespace {

constexpr bool PathCovers(std::string_view outer, std::string_view inner) {
  return inner.substr(0, outer.size()) == outer && (inner.size() == outer.size() || inner[outer.size()] == '.');
}

// applyMapping moves values out of the source, which is sound only while no
// row's value lies inside another row's.
constexpr bool PathsAreDisjoint() {
  for (const FieldMapping& a : defaultFieldMapping) {
    for (const FieldMapping& b : defaultFieldMapping) {
      if (&a != &b && PathCovers(a.source, b.source)) return false;
    }
  }
  return true;
}
static_assert(PathsAreDisjoint());

}  // namespace

const JsonValue* resolvePath(const JsonObject& data, std::string_view path) {
  const JsonObject* obj = &data;
  while (true) {
    const size_t dot = path.find('.');
    const JsonValue* v = obj->find(path.substr(0, dot));
    if (v == nullptr || dot == std::string_view::npos) return v;
    obj = v->ifObject();
    if (obj == nullptr) return nullptr;
    path.remove_prefix(dot + 1);
  }
}

JsonValue* resolvePath(JsonObject& data, std::string_view path) {
  return const_cast<JsonValue*>(resolvePath(std::as_const(data), path));
}

std::vector<std::string> buildInformed(const JsonObject& source) {
  static const JsonArray kNone;
  std::vector<std::string> entries;
  const JsonValue* departments = source.find("caseDepartments");
  const JsonArray* list = departments ? departments->ifArray() : nullptr;
  if (list == nullptr) return entries;
  for (const JsonValue& item : *list) {
    const JsonObject* dept = item.ifObject();
    if (dept == nullptr) continue;
    std::string entry;
    if (const JsonValue* name = dept->find("viewName")) {
      if (const std::string* s = name->ifString()) entry = *s;
    }
    const JsonValue* vehicles = dept->find("caseVehicles");
    const JsonArray* vlist = vehicles ? vehicles->ifArray() : nullptr;
    bool first = true;
    for (const JsonValue& v : vlist ? *vlist : kNone) {
      const JsonObject* vehicle = v.ifObject();
      const JsonValue* vname = vehicle ? vehicle->find("viewName") : nullptr;
      const std::string* s = vname ? vname->ifString() : nullptr;
      if (s == nullptr || s->empty()) continue;
      entry += first ? " (" : ", ";
      entry += *s;
      first = false;
    }
    if (!first) entry += ')';
    if (!entry.empty()) entries.push_back(std::move(entry));
  }
  return entries;
}

JsonObject applyMapping(JsonObject&& source) {
  JsonObject result;
  std::vector<std::string> informed = buildInformed(source);
  for (const FieldMapping& row : defaultFieldMapping) {
    if (JsonValue* v = resolvePath(source, row.source)) result.set(std::string(row.target), std::move(*v));
  }
  if (!informed.empty()) {
    JsonArray list;
    list.reserve(informed.size());
    for (std::string& e : informed) list.emplace_back(std::move(e));
    result.set("incidentInformed", JsonValue(std::move(list)));
  }
  return result;
}

}  // namespace yorv
