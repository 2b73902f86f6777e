#include "body/json_write.h"

#include <vector>

#include "support/text.h"
#include "body/json_number.h"

namespace yorv {
namespace {

// An open array or object and the position of its next child. Kept on a
// heap stack so that nesting costs no call frames.
struct Open {
  const JsonArray* array = nullptr;
  const JsonObject* object = nullptr;
  size_t next = 0;
};

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  // Writes a scalar whole, or the opening bracket of a container.
  void begin(const JsonValue& v) {
    switch (v.kind()) {
      case JsonValue::Kind::kNull: out_ += "null"; break;
      case JsonValue::Kind::kBool: out_ += *v.ifBool() ? "true" : "false"; break;
      case JsonValue::Kind::kNumber: appendJsonNumber(out_, *v.ifNumber()); break;
      case JsonValue::Kind::kString: AppendJsonString(out_, *v.ifString()); break;
      case JsonValue::Kind::kArray:
        out_ += '[';
        open_.push_back(Open{.array = v.ifArray()});
        break;
      case JsonValue::Kind::kObject: beginObject(*v.ifObject()); break;
    }
  }

  void beginObject(const JsonObject& o) {
    out_ += '{';
    open_.push_back(Open{.object = &o});
  }

  // Writes the rest of every open container.
  void finish() {
    while (!open_.empty()) {
      Open& top = open_.back();
      const size_t size = top.array ? top.array->size() : top.object->size();
      if (top.next == size) {
        out_ += top.array ? ']' : '}';
        open_.pop_back();
        continue;
      }
      if (top.next > 0) out_ += ',';
      const JsonValue* child;
      if (top.array) {
        child = &(*top.array)[top.next];
      } else {
        const JsonMember& m = top.object->begin()[top.next];
        AppendJsonString(out_, m.name);
        out_ += ':';
        child = &m.value;
      }
      ++top.next;
      begin(*child);  // may push, which invalidates `top`
    }
  }

 private:
  std::string& out_;
  std::vector<Open> open_;
};

}  // namespace

void appendJson(std::string& out, const JsonValue& value) {
  Writer w(out);
  w.begin(value);
  w.finish();
}

void appendJson(std::string& out, const JsonObject& object) {
  Writer w(out);
  w.beginObject(object);
  w.finish();
}

}  // namespace yorv
