#include "body/json_value.h"

#include "body/json_number.h"

namespace yorv {

JsonValue::Kind JsonValue::kind() const {
  switch (node().tag & JsonNode::kTypeBits) {
    case JsonNode::kFalse:
    case JsonNode::kTrue:
      return Kind::kBool;
    case JsonNode::kNumber:
      return Kind::kNumber;
    case JsonNode::kString:
      return Kind::kString;
    case JsonNode::kArray:
      return Kind::kArray;
    case JsonNode::kObject:
      return Kind::kObject;
  }
  return Kind::kNull;
}

std::string_view JsonValue::text() const {
  const JsonNode& n = node();
  const std::string& base = (n.tag & JsonNode::kOwnText) ? data_->texts : data_->source;
  return std::string_view(base).substr(n.at, n.tag >> JsonNode::kLengthShift);
}

uint32_t JsonValue::end() const {
  const uint32_t type = node().tag & JsonNode::kTypeBits;
  return type == JsonNode::kArray || type == JsonNode::kObject ? node().at : index_ + 1;
}

std::optional<bool> JsonValue::ifBool() const {
  const uint32_t type = node().tag & JsonNode::kTypeBits;
  if (type != JsonNode::kFalse && type != JsonNode::kTrue) return std::nullopt;
  return type == JsonNode::kTrue;
}

std::optional<std::string_view> JsonValue::ifNumberText() const {
  if ((node().tag & JsonNode::kTypeBits) != JsonNode::kNumber) return std::nullopt;
  return text();
}

std::optional<double> JsonValue::ifNumber() const {
  std::optional<std::string_view> t = ifNumberText();
  if (!t) return std::nullopt;
  return parseJsonNumber(*t);
}

std::optional<std::string_view> JsonValue::ifString() const {
  if ((node().tag & JsonNode::kTypeBits) != JsonNode::kString) return std::nullopt;
  return text();
}

std::optional<JsonArray> JsonValue::ifArray() const {
  if ((node().tag & JsonNode::kTypeBits) != JsonNode::kArray) return std::nullopt;
  return JsonArray(data_, index_ + 1, node().at);
}

std::optional<JsonObject> JsonValue::ifObject() const {
  if ((node().tag & JsonNode::kTypeBits) != JsonNode::kObject) return std::nullopt;
  return JsonObject(data_, index_ + 1, node().at);
}

JsonMember JsonObject::Iterator::operator*() const {
  return JsonMember{*JsonValue(data_, at_).ifString(), JsonValue(data_, at_ + 1)};
}

std::optional<JsonValue> JsonObject::find(std::string_view name) const {
  std::optional<JsonValue> found;
  for (const JsonMember& m : *this) {
    if (m.name == name) found = m.value;
  }
  return found;
}

JsonObject JsonDocument::rootObject() const {
  std::optional<JsonObject> obj = root().ifObject();
  return obj ? *obj : JsonObject();
}

}  // namespace yorv
