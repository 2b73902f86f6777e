// A parsed JSON document: objects, arrays, text, numbers, booleans and null,
// held flat. Every value is one 8-byte node in document order, a container
// before its children and an object's members as name node, value nodes. A
// text (string, name, or a number as written) is a span of the document's
// source where it stands there unchanged, else of a buffer of its own, so
// the tree costs about as much as its source and is freed in one piece,
// whatever its depth. Values are light views into a document, valid while
// it lives; moving the document keeps them valid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yorv {

struct JsonNode {
  enum Type : uint32_t { kNull, kFalse, kTrue, kNumber, kString, kArray, kObject };
  static constexpr uint32_t kTypeBits = 0x7;
  static constexpr uint32_t kOwnText = 0x8;  // the text is in JsonData::texts
  static constexpr uint32_t kLengthShift = 4;
  static constexpr size_t kMaxTextLength = (size_t(1) << 28) - 1;

  uint32_t tag;  // type, kOwnText, and a text's length above kLengthShift
  uint32_t at;   // a text's offset, or a container's end: the index past its last node
};
static_assert(sizeof(JsonNode) == 8);

struct JsonData {
  std::string source;
  std::vector<JsonNode> nodes;
  std::string texts;  // texts that are not in the source as they stand
};

class JsonArray;
class JsonObject;

class JsonValue {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  JsonValue(const JsonData* data, uint32_t index) : data_(data), index_(index) {}

  Kind GetKind() const;
  bool IsNull() const { return GetKind() == Kind::kNull; }

  std::optional<bool> IfBool() const;
  // The number as the source wrote it (valid JSON number syntax).
  std::optional<std::string_view> IfNumberText() const;
  std::optional<double> IfNumber() const;
  std::optional<std::string_view> IfString() const;
  std::optional<JsonArray> IfArray() const;
  std::optional<JsonObject> IfObject() const;

  // The index of the node past this value and everything in it.
  uint32_t end() const;
  const JsonData* data() const { return data_; }
  uint32_t Index() const { return index_; }

 private:
  const JsonNode& Node() const { return data_->nodes[index_]; }
  std::string_view Text() const;

  const JsonData* data_;
  uint32_t index_;
};

// The elements of an array, in order.
class JsonArray {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = JsonValue;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = JsonValue;

    Iterator() = default;
    Iterator(const JsonData* data, uint32_t at) : data_(data), at_(at) {}
    JsonValue operator*() const { return JsonValue(data_, at_); }
    Iterator& operator++() {
      at_ = JsonValue(data_, at_).end();
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const Iterator& o) const { return at_ == o.at_; }

   private:
    const JsonData* data_ = nullptr;
    uint32_t at_ = 0;
  };

  JsonArray(const JsonData* data, uint32_t first, uint32_t end) : data_(data), first_(first), end_(end) {}
  bool empty() const { return first_ == end_; }
  Iterator begin() const { return Iterator(data_, first_); }
  Iterator end() const { return Iterator(data_, end_); }

 private:
  const JsonData* data_;
  uint32_t first_, end_;
};

struct JsonMember {
  std::string_view name;
  JsonValue value;
};

// The members of an object in document order, a repeated name as often as
// it was written; find() sees the later one, as the writer does.
class JsonObject {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = JsonMember;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = JsonMember;

    Iterator() = default;
    Iterator(const JsonData* data, uint32_t at) : data_(data), at_(at) {}
    JsonMember operator*() const;
    Iterator& operator++() {
      at_ = JsonValue(data_, at_ + 1).end();
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const Iterator& o) const { return at_ == o.at_; }

   private:
    const JsonData* data_ = nullptr;
    uint32_t at_ = 0;
  };

  JsonObject() = default;  // empty
  JsonObject(const JsonData* data, uint32_t first, uint32_t end) : data_(data), first_(first), end_(end) {}

  std::optional<JsonValue> Find(std::string_view name) const;
  bool empty() const { return first_ == end_; }
  Iterator begin() const { return Iterator(data_, first_); }
  Iterator end() const { return Iterator(data_, end_); }

 private:
  const JsonData* data_ = nullptr;
  uint32_t first_ = 0, end_ = 0;
};

// Owns a parsed document. Move-only.
class JsonDocument {
 public:
  explicit JsonDocument(std::unique_ptr<JsonData> data) : data_(std::move(data)) {}

  JsonValue Root() const { return JsonValue(data_.get(), 0); }
  // The root object; empty when the root is anything else (null, say).
  JsonObject RootObject() const;
  // Bytes the tree takes beside its source: nodes and texts of its own.
  size_t TreeBytes() const { return data_->nodes.size() * sizeof(JsonNode) + data_->texts.size(); }

 private:
  std::unique_ptr<JsonData> data_;
};

}  // namespace yorv
