// A parsed JSON document: objects, arrays, text, double-precision numbers,
// booleans and null. Values are move-only, so a deep tree is never copied by
// accident, and they are torn down without recursion, so depth costs no stack.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace yorv {

class JsonValue;
struct JsonMember;

using JsonArray = std::vector<JsonValue>;

// Members kept sorted by name in byte order, each name once. Its special
// members are defined where JsonMember is complete.
class JsonObject {
 public:
  JsonObject();
  JsonObject(JsonObject&&) noexcept;
  JsonObject& operator=(JsonObject&&) noexcept;
  ~JsonObject();

  // Takes members in document order; of a repeated name the later one stays.
  static JsonObject FromMembers(std::vector<JsonMember> members);

  const JsonValue* find(std::string_view name) const;
  JsonValue* find(std::string_view name);
  // Replaces the member called `name`, or inserts it in order.
  void set(std::string name, JsonValue value);

  bool empty() const;
  size_t size() const;
  const JsonMember* begin() const;
  const JsonMember* end() const;

 private:
  friend class JsonValue;
  std::vector<JsonMember> members_;
};

class JsonValue {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  JsonValue() = default;  // null
  explicit JsonValue(bool b) : v_(b) {}
  explicit JsonValue(double d) : v_(d) {}
  explicit JsonValue(std::string s) : v_(std::move(s)) {}
  explicit JsonValue(JsonArray a) : v_(std::move(a)) {}
  explicit JsonValue(JsonObject o) : v_(std::move(o)) {}
  JsonValue(const char*) = delete;  // would silently become a bool

  JsonValue(const JsonValue&) = delete;
  JsonValue& operator=(const JsonValue&) = delete;
  JsonValue(JsonValue&&) noexcept = default;
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue();

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNull() const { return kind() == Kind::kNull; }

  const bool* ifBool() const { return std::get_if<bool>(&v_); }
  const double* ifNumber() const { return std::get_if<double>(&v_); }
  const std::string* ifString() const { return std::get_if<std::string>(&v_); }
  const JsonArray* ifArray() const { return std::get_if<JsonArray>(&v_); }
  const JsonObject* ifObject() const { return std::get_if<JsonObject>(&v_); }
  JsonObject* ifObject() { return std::get_if<JsonObject>(&v_); }

 private:
  // Moves every child out into `out`, leaving this container empty.
  void releaseChildren(std::vector<JsonValue>& out);

  // Alternatives in the order of Kind.
  std::variant<std::monostate, bool, double, std::string, JsonArray, JsonObject> v_;
};

struct JsonMember {
  std::string name;
  JsonValue value;
};

inline bool JsonObject::empty() const { return members_.empty(); }
inline size_t JsonObject::size() const { return members_.size(); }
inline const JsonMember* JsonObject::begin() const { return members_.data(); }
inline const JsonMember* JsonObject::end() const { return members_.data() + members_.size(); }

}  // namespace yorv
