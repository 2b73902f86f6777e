#include "body/internal/json_write.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "body/internal/json_number.h"
#include "support/text.h"

namespace yorv {
namespace {

// A string whose escaped form might pass the limit is written in pieces of
// this many bytes, the limit checked after each.
constexpr size_t kPiece = 4096;
// The most one byte of a string becomes: \u003c for <.
constexpr size_t kMaxEscapeGrowth = 6;

bool AppendString(std::string& out, std::string_view s, size_t max) {
  if (s.size() + 2 > max || out.size() > max - s.size() - 2) return false;
  if (s.size() <= (max - out.size() - 2) / kMaxEscapeGrowth) {
    AppendJsonString(out, s);
    return true;
  }
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    size_t end = std::min(s.size(), i + kPiece);
    // Never between the bytes of one UTF-8 sequence.
    for (int back = 0; back < 3 && end < s.size() && end > i + 1 && (s[end] & 0xC0) == 0x80; ++back) --end;
    AppendJsonStringContent(out, s.substr(i, end - i));
    if (out.size() > max) return false;
    i = end;
  }
  out += '"';
  return out.size() <= max;
}

// An object's member as written: its name and its value's node.
struct Member {
  std::string_view name;
  uint32_t value;
};

// An open array or object: for an array the node of its next element and
// the node past its last; for an object positions in the writer's member
// list, its own members from `base`.
struct Open {
  bool object;
  bool first;
  uint32_t next;
  uint32_t end;
  size_t base;
};

// Kept on a heap stack, so that nesting costs no call frames.
class Writer {
 public:
  Writer(std::string& out, const JsonData* data, size_t max) : out_(out), data_(data), max_(max) {}

  bool Write(uint32_t index) {
    if (!begin(index)) return false;
    while (!open_.empty()) {
      Open& top = open_.back();
      if (top.next == top.end) {
        out_ += top.object ? '}' : ']';
        if (top.object) members_.resize(top.base);
        open_.pop_back();
        continue;
      }
      if (!top.first) out_ += ',';
      top.first = false;
      uint32_t child;
      if (top.object) {
        const Member& m = members_[top.next++];
        if (!AppendString(out_, m.name, max_)) return false;
        out_ += ':';
        child = m.value;
      } else {
        child = top.next;
        top.next = JsonValue(data_, child).end();
      }
      if (!begin(child)) return false;  // may push, which invalidates `top`
      if (out_.size() > max_) return false;
    }
    return out_.size() <= max_;
  }

 private:
  // Writes a scalar whole, or the opening bracket of a container.
  bool begin(uint32_t index) {
    const JsonValue v(data_, index);
    switch (v.GetKind()) {
      case JsonValue::Kind::kNull:
        out_ += "null";
        break;
      case JsonValue::Kind::kBool:
        out_ += *v.IfBool() ? "true" : "false";
        break;
      case JsonValue::Kind::kNumber:
        AppendJsonNumber(out_, ParseJsonNumber(*v.IfNumberText()).value_or(NAN));
        break;
      case JsonValue::Kind::kString:
        return AppendString(out_, *v.IfString(), max_);
      case JsonValue::Kind::kArray:
        out_ += '[';
        open_.push_back(Open{false, true, index + 1, v.end(), 0});
        break;
      case JsonValue::Kind::kObject:
        BeginObject(*v.IfObject());
        break;
    }
    return true;
  }

  // Lists the members to write: sorted by name, a stable sort so that the
  // last of each run of equal names is the member that counts.
  void BeginObject(const JsonObject& o) {
    out_ += '{';
    const size_t base = members_.size();
    for (const JsonMember& m : o) members_.push_back(Member{m.name, m.value.Index()});
    const auto first = members_.begin() + static_cast<std::ptrdiff_t>(base);
    auto less = [](const Member& a, const Member& b) { return a.name < b.name; };
    if (members_.size() - base <= 32) {
      // Small objects, the usual case, without the merge sort's buffer.
      for (auto it = first + (first != members_.end()); it < members_.end(); ++it) {
        Member m = *it;
        auto j = it;
        for (; j > first && less(m, *(j - 1)); --j) *j = *(j - 1);
        *j = m;
      }
    } else {
      std::stable_sort(first, members_.end(), less);
    }
    size_t out = base;
    for (size_t i = base; i < members_.size(); ++i) {
      if (i + 1 < members_.size() && members_[i + 1].name == members_[i].name) continue;
      members_[out++] = members_[i];
    }
    members_.resize(out);
    open_.push_back(Open{true, true, static_cast<uint32_t>(base), static_cast<uint32_t>(out), base});
  }

  std::string& out_;
  const JsonData* data_;
  const size_t max_;
  std::vector<Open> open_;
  std::vector<Member> members_;
};

}  // namespace

bool AppendJson(std::string& out, JsonValue value, size_t max_size) {
  Writer w(out, value.data(), max_size);
  return w.Write(value.Index());
}

bool AppendJsonStringWithin(std::string& out, std::string_view s, size_t max_size) {
  return AppendString(out, s, max_size);
}

}  // namespace yorv
