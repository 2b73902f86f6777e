/*
 * Reads a parsed document through small handles, each a pointer to shared data plus a node index.
 * Nodes lie in document order, a container directly before its contents, so stepping through a
 * tree is index arithmetic. A node's tag holds its type and, for text, the length; the typed
 * getters test that type first and return nullopt on a mismatch.
 */
#include "body/internal/json_value.h"

#include "body/internal/json_number.h"

namespace yorv {

JsonValue::Kind JsonValue::GetKind() const {
  switch (Node().tag & JsonNode::kTypeBits) {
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

std::string_view JsonValue::Text() const {
  const JsonNode& n = Node();
  // The view points into one of the document's two strings, so it must not outlive them.
  const std::string& base = (n.tag & JsonNode::kOwnText) ? data_->texts : data_->source;
  return std::string_view(base).substr(n.at, n.tag >> JsonNode::kLengthShift);
}

uint32_t JsonValue::end() const {
  const uint32_t type = Node().tag & JsonNode::kTypeBits;
  // A container stores the index just past its last descendant. In [1,[2],3] the inner array is
  // node 2 and ends at 4, the node of 3.
  return type == JsonNode::kArray || type == JsonNode::kObject ? Node().at : index_ + 1;
}

std::optional<bool> JsonValue::IfBool() const {
  const uint32_t type = Node().tag & JsonNode::kTypeBits;
  if (type != JsonNode::kFalse && type != JsonNode::kTrue) return std::nullopt;
  return type == JsonNode::kTrue;
}

std::optional<std::string_view> JsonValue::IfNumberText() const {
  if ((Node().tag & JsonNode::kTypeBits) != JsonNode::kNumber) return std::nullopt;
  return Text();
}

std::optional<double> JsonValue::IfNumber() const {
  std::optional<std::string_view> t = IfNumberText();
  if (!t) return std::nullopt;
  // Numbers stay text in the tree, so every call converts again.
  return ParseJsonNumber(*t);
}

std::optional<std::string_view> JsonValue::IfString() const {
  if ((Node().tag & JsonNode::kTypeBits) != JsonNode::kString) return std::nullopt;
  return Text();
}

std::optional<JsonArray> JsonValue::IfArray() const {
  if ((Node().tag & JsonNode::kTypeBits) != JsonNode::kArray) return std::nullopt;
  return JsonArray(data_, index_ + 1, Node().at);
}

std::optional<JsonObject> JsonValue::IfObject() const {
  if ((Node().tag & JsonNode::kTypeBits) != JsonNode::kObject) return std::nullopt;
  return JsonObject(data_, index_ + 1, Node().at);
}

JsonMember JsonObject::Iterator::operator*() const {
  // A name node sits directly before its value, so at_ must be on a name.
  return JsonMember{*JsonValue(data_, at_).IfString(), JsonValue(data_, at_ + 1)};
}

std::optional<JsonValue> JsonObject::Find(std::string_view name) const {
  std::optional<JsonValue> found;
  for (const JsonMember& m : *this) {
    // No early exit: repeated names remain in the tree and the last one counts.
    if (m.name == name) found = m.value;
  }
  return found;
}

JsonObject JsonDocument::RootObject() const {
  std::optional<JsonObject> obj = Root().IfObject();
  // Any other root, null included, reads as an empty object.
  return obj ? *obj : JsonObject();
}

}  // namespace yorv
