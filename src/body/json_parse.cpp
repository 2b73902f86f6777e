#include "body/json_parse.h"

#include <boost/json/basic_parser_impl.hpp>

#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/text.h"
#include "body/json_number.h"

namespace yorv {
namespace {

using boost::json::error_code;
using boost::json::string_view;

// Numbers longer than this are shortened in error texts.
constexpr size_t kMaxQuotedNumber = 40;

void AppendValidUtf8(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size() && static_cast<unsigned char>(s[run]) < 0x80) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;
    size_t len;
    if (DecodeUtf8(s, i, &len) < 0) {
      AppendUtf8(out, 0xFFFD);
    } else {
      out.append(s.data() + i, len);
    }
    i += len;
  }
}

// Builds the tree from the parser's events with an explicit stack, so that
// depth costs heap, not call frames.
class TreeBuilder {
 public:
  static constexpr size_t max_array_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_object_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_string_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_key_size = std::numeric_limits<size_t>::max();

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_array_begin(error_code&) { return open(false); }
  bool on_array_end(size_t, error_code&) {
    Frame& f = frames_[--depth_];
    JsonArray elements(std::make_move_iterator(f.elements.begin()), std::make_move_iterator(f.elements.end()));
    f.elements.clear();
    return add(JsonValue(std::move(elements)));
  }
  bool on_object_begin(error_code&) { return open(true); }
  bool on_object_end(size_t, error_code&) {
    Frame& f = frames_[--depth_];
    std::vector<JsonMember> members(std::make_move_iterator(f.members.begin()),
                                    std::make_move_iterator(f.members.end()));
    f.members.clear();
    return add(JsonValue(JsonObject::FromMembers(std::move(members))));
  }

  bool on_string_part(string_view s, size_t, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, size_t, error_code&) { return add(JsonValue(takeText(s))); }
  bool on_key_part(string_view s, size_t, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, size_t, error_code&) {
    frames_[depth_ - 1].key = takeText(s);
    return true;
  }

  bool on_number_part(string_view s, error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  // The parser's own value is not correctly rounded and loses -0; re-read
  // the number's text instead.
  bool on_int64(int64_t, string_view s, error_code& ec) { return number(s, ec); }
  bool on_uint64(uint64_t, string_view s, error_code& ec) { return number(s, ec); }
  bool on_double(double, string_view s, error_code& ec) { return number(s, ec); }

  bool on_bool(bool b, error_code&) { return add(JsonValue(b)); }
  bool on_null(error_code&) { return add(JsonValue()); }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  JsonValue& root() { return root_; }
  const std::string& failure() const { return failure_; }

 private:
  // The children of an open container collect here; each container then
  // gets one allocation of its exact size, and the frame's buffers are
  // reused by the next container at this depth.
  struct Frame {
    bool is_object = false;
    JsonArray elements;
    std::vector<JsonMember> members;
    std::string key;
  };

  bool open(bool is_object) {
    if (depth_ == frames_.size()) frames_.emplace_back();
    frames_[depth_++].is_object = is_object;
    return true;
  }

  std::string takeText(string_view last) {
    std::string out;
    std::string_view whole(last.data(), last.size());
    if (!text_.empty()) {
      text_.append(last.data(), last.size());
      whole = text_;
    }
    out.reserve(whole.size());
    AppendValidUtf8(out, whole);
    text_.clear();
    return out;
  }

  bool number(string_view last, error_code& ec) {
    std::string_view text(last.data(), last.size());
    if (!number_.empty()) {
      number_.append(last.data(), last.size());
      text = number_;
    }
    std::optional<double> d = parseJsonNumber(text);
    if (!d) {
      failure_ = "number ";
      if (text.size() > kMaxQuotedNumber) {
        failure_.append(text.substr(0, kMaxQuotedNumber));
        failure_ += "...";
      } else {
        failure_.append(text);
      }
      failure_ += " is out of range";
      ec = boost::json::error::exception;
      return false;
    }
    number_.clear();
    return add(JsonValue(*d));
  }

  bool add(JsonValue v) {
    if (depth_ == 0) {
      root_ = std::move(v);
    } else if (Frame& f = frames_[depth_ - 1]; f.is_object) {
      f.members.push_back(JsonMember{std::move(f.key), std::move(v)});
    } else {
      f.elements.push_back(std::move(v));
    }
    return true;
  }

  std::vector<Frame> frames_;
  size_t depth_ = 0;  // frames in use
  JsonValue root_;
  std::string text_;    // a string or key delivered in pieces
  std::string number_;  // a number delivered in pieces
  std::string failure_;
};

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The code unit of a \uXXXX escape at s[i], or -1.
int Utf16Escape(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const char c = s[k];
    if (!IsHex(c)) return -1;
    v = v * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// The parser rejects an unpaired surrogate escape; JSON allows one, and it
// stands for U+FFFD. Rewriting it as \ufffd keeps every offset. A backslash
// outside a string is a syntax error whatever follows it, so strings need
// not be tracked.
std::optional<std::string> ReplaceLoneSurrogates(std::string_view s) {
  std::optional<std::string> out;
  size_t i = 0;
  while (true) {
    const void* hit = i < s.size() ? std::memchr(s.data() + i, '\\', s.size() - i) : nullptr;
    if (hit == nullptr) break;
    i = static_cast<size_t>(static_cast<const char*>(hit) - s.data());
    const int unit = Utf16Escape(s, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      i += 2;  // any other escape, or a backslash the parser will refuse
      continue;
    }
    const int next = Utf16Escape(s, i + 6);
    if (unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
      i += 12;
      continue;
    }
    if (!out) out.emplace(s);
    out->replace(i + 2, 4, "fffd");
    i += 6;
  }
  return out;
}

const char* KindName(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::kBool: return "a boolean";
    case JsonValue::Kind::kNumber: return "a number";
    case JsonValue::Kind::kString: return "a string";
    case JsonValue::Kind::kArray: return "an array";
    case JsonValue::Kind::kObject: return "an object";
    case JsonValue::Kind::kNull: break;
  }
  return "null";
}

}  // namespace

Result<JsonValue> parseJson(std::string_view content) {
  const std::optional<std::string> rewritten = ReplaceLoneSurrogates(content);
  const std::string_view input = rewritten ? std::string_view(*rewritten) : content;

  boost::json::parse_options opts;
  opts.max_depth = kMaxJsonDepth;
  opts.allow_invalid_utf8 = true;  // replaced by U+FFFD as strings are taken
  boost::json::basic_parser<TreeBuilder> parser(opts);
  error_code ec;
  const size_t used = parser.write_some(false, input.data(), input.size(), ec);
  if (ec || used < input.size()) {
    std::string text = !parser.handler().failure().empty() ? parser.handler().failure()
                       : ec                                ? ec.message()
                                                           : std::string("extra data");
    text += " at offset ";
    text += std::to_string(used);
    return Fail(Error::New(std::move(text)));
  }
  return std::move(parser.handler().root());
}

Result<JsonObject> parseJsonObject(std::string_view content) {
  Result<JsonValue> doc = parseJson(content);
  if (!doc) return Fail(doc.error());
  if (JsonObject* obj = doc->ifObject()) return std::move(*obj);
  if (doc->isNull()) return JsonObject{};
  return Fail(Error::New(std::string("the document is ") + KindName(*doc) + ", not an object"));
}

}  // namespace yorv
