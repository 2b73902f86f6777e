#include "body/json_value.h"

#include <algorithm>
#include <utility>

namespace yorv {
namespace {

bool NameLess(const JsonMember& m, std::string_view name) { return m.name < name; }

bool IsNonEmptyContainer(const JsonValue& v) {
  if (const JsonArray* a = v.ifArray()) return !a->empty();
  if (const JsonObject* o = v.ifObject()) return !o->empty();
  return false;
}

}  // namespace

JsonObject::JsonObject() = default;
JsonObject::JsonObject(JsonObject&&) noexcept = default;
JsonObject& JsonObject::operator=(JsonObject&&) noexcept = default;
JsonObject::~JsonObject() = default;

JsonObject JsonObject::FromMembers(std::vector<JsonMember> members) {
  // A stable sort keeps equal names in document order, so the last of each
  // run is the member that wins. Small objects, the usual case, are sorted
  // in place without the merge sort's buffer.
  auto less = [](const JsonMember& a, const JsonMember& b) { return a.name < b.name; };
  if (members.size() <= 32) {
    for (size_t i = 1; i < members.size(); ++i) {
      if (!less(members[i], members[i - 1])) continue;
      JsonMember m = std::move(members[i]);
      size_t j = i;
      for (; j > 0 && less(m, members[j - 1]); --j) members[j] = std::move(members[j - 1]);
      members[j] = std::move(m);
    }
  } else {
    std::stable_sort(members.begin(), members.end(), less);
  }
  size_t out = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].name == members[i].name) continue;
    if (out != i) members[out] = std::move(members[i]);
    ++out;
  }
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(out), members.end());
  JsonObject obj;
  obj.members_ = std::move(members);
  return obj;
}

const JsonValue* JsonObject::find(std::string_view name) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), name, NameLess);
  if (it == members_.end() || it->name != name) return nullptr;
  return &it->value;
}

JsonValue* JsonObject::find(std::string_view name) {
  return const_cast<JsonValue*>(std::as_const(*this).find(name));
}

void JsonObject::set(std::string name, JsonValue value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), name, NameLess);
  if (it != members_.end() && it->name == name) {
    it->value = std::move(value);
    return;
  }
  members_.insert(it, JsonMember{std::move(name), std::move(value)});
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  if (this != &other) {
    JsonValue old(std::move(*this));  // torn down by the iterative destructor
    v_ = std::move(other.v_);
  }
  return *this;
}

void JsonValue::releaseChildren(std::vector<JsonValue>& out) {
  if (auto* a = std::get_if<JsonArray>(&v_)) {
    for (JsonValue& child : *a) {
      if (IsNonEmptyContainer(child)) out.push_back(std::move(child));
    }
    a->clear();
  } else if (auto* o = std::get_if<JsonObject>(&v_)) {
    for (JsonMember& m : o->members_) {
      if (IsNonEmptyContainer(m.value)) out.push_back(std::move(m.value));
    }
    o->members_.clear();
  }
}

JsonValue::~JsonValue() {
  // Only a container holding containers can be deep; flatten it onto a work
  // list so each value dies with no children left.
  bool nested = false;
  if (const JsonArray* a = ifArray()) {
    nested = std::any_of(a->begin(), a->end(), IsNonEmptyContainer);
  } else if (const JsonObject* o = ifObject()) {
    nested = std::any_of(o->begin(), o->end(), [](const JsonMember& m) { return IsNonEmptyContainer(m.value); });
  }
  if (!nested) return;
  std::vector<JsonValue> pending;
  releaseChildren(pending);
  while (!pending.empty()) {
    JsonValue v = std::move(pending.back());
    pending.pop_back();
    v.releaseChildren(pending);
  }
}

}  // namespace yorv
