#include "body/internal/json_parse.h"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "body/internal/json_number.h"
#include "support/text.h"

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

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    if (DecodeUtf8(s, i, &len) < 0) return false;
    i += len;
  }
  return true;
}

// Builds the document's nodes from the parser's events, with the open
// containers on a stack of their own, so that depth costs heap, not call
// frames.
class TreeBuilder {
 public:
  static constexpr size_t max_array_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_object_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_string_size = JsonNode::kMaxTextLength;
  static constexpr size_t max_key_size = JsonNode::kMaxTextLength;

  TreeBuilder(JsonData& data, const JsonParseOptions& options) : d_(data), options_(options) {
    // Room for every node the source can hold, or the budget allows: the
    // nodes never move, and pages not written take no memory.
    const size_t most = std::min(d_.source.size() / 2 + 2, options_.max_tree_bytes / sizeof(JsonNode) + 1);
    d_.nodes.reserve(most);
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_array_begin(error_code& ec) { return Open(JsonNode::kArray, ec); }
  bool on_array_end(size_t, error_code&) { return Close(); }
  bool on_object_begin(error_code& ec) { return Open(JsonNode::kObject, ec); }
  bool on_object_end(size_t, error_code&) { return Close(); }

  bool on_string_part(string_view s, size_t, error_code& ec) { return Skipping() || Part(s, ec); }
  bool on_string(string_view s, size_t, error_code& ec) { return Text(JsonNode::kString, s, ec); }
  bool on_key_part(string_view s, size_t, error_code& ec) { return skip_depth_ > 0 || Part(s, ec); }
  bool on_key(string_view s, size_t, error_code& ec) { return Key(s, ec); }

  bool on_number_part(string_view s, error_code& ec) { return Part(s, ec); }
  // Integers always lie within a double's range; other numbers are read
  // to find out (the parser's own value is not correctly rounded).
  bool on_int64(int64_t, string_view s, error_code& ec) { return Number(s, false, ec); }
  bool on_uint64(uint64_t, string_view s, error_code& ec) { return Number(s, false, ec); }
  bool on_double(double, string_view s, error_code& ec) { return Number(s, true, ec); }

  bool on_bool(bool b, error_code& ec) { return Scalar(b ? JsonNode::kTrue : JsonNode::kFalse, ec); }
  bool on_null(error_code& ec) { return Scalar(JsonNode::kNull, ec); }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  const std::string& Failure() const { return failure_; }
  bool OverBudget() const { return over_budget_; }

 private:
  // The parser runs recursively, one frame per level of nesting, and
  // whatever is inlined into it makes every frame larger: the handler's
  // longer steps are kept out.
  [[gnu::noinline]] bool Key(string_view s, error_code& ec) {
    if (skip_depth_ > 0) return true;
    if (options_.keep_member != nullptr && open_.size() == 1 && open_.front() == 0) {
      // A member of the top-level object: kept only when asked for.
      std::string_view name(s.data(), s.size());
      if (parts_) {
        d_.texts.append(s.data(), s.size());
        name = std::string_view(d_.texts).substr(part_start_);
        s = string_view(s.data() + s.size(), 0);  // gathered whole already
      }
      if (!options_.keep_member(name)) {
        if (parts_) d_.texts.resize(part_start_);
        parts_ = false;
        skip_next_ = true;
        return true;
      }
    }
    return Text(JsonNode::kString, s, ec);
  }

  bool Skipping() const { return skip_depth_ > 0 || skip_next_; }

  // A value that is not kept ends here (scalars) or starts here.
  bool Skipped() {
    if (skip_depth_ > 0) return true;
    if (!skip_next_) return false;
    skip_next_ = false;
    return true;
  }

  bool Fits(error_code& ec) {
    if ((d_.nodes.size() + 1) * sizeof(JsonNode) + d_.texts.size() <= options_.max_tree_bytes) return true;
    return Refuse(ec);
  }

  [[gnu::noinline]] bool Refuse(error_code& ec) {
    over_budget_ = true;
    failure_ = "the values kept need more than " + std::to_string(options_.max_tree_bytes) + " bytes";
    ec = boost::json::error::exception;
    return false;
  }

  bool Push(uint32_t tag, uint32_t at, error_code& ec) {
    if (!Fits(ec)) return false;
    d_.nodes.push_back(JsonNode{tag, at});
    return true;
  }

  bool Scalar(uint32_t type, error_code& ec) {
    if (Skipped()) return true;
    return Push(type, 0, ec);
  }

  bool Open(uint32_t type, error_code& ec) {
    if (skip_depth_ > 0 || skip_next_) {
      skip_next_ = false;
      ++skip_depth_;
      return true;
    }
    open_.push_back(static_cast<uint32_t>(d_.nodes.size()));
    return Push(type, 0, ec);
  }

  bool Close() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    d_.nodes[open_.back()].at = static_cast<uint32_t>(d_.nodes.size());
    open_.pop_back();
    return true;
  }

  // A piece of a string, name or number that the parser hands over in
  // several: gathered in the document's own texts. Numbers are gathered
  // even when not kept, to be checked.
  [[gnu::noinline]] bool Part(string_view s, error_code& ec) {
    if (!parts_) {
      parts_ = true;
      part_start_ = d_.texts.size();
    }
    d_.texts.append(s.data(), s.size());
    return Fits(ec);
  }

  bool InSource(string_view s) const {
    const char* base = d_.source.data();
    return s.data() >= base && s.data() + s.size() <= base + d_.source.size();
  }

  // A string or name: a span of the source when it stands there whole and
  // is valid UTF-8; otherwise its text, bad bytes replaced, in texts.
  [[gnu::noinline]] bool Text(uint32_t type, string_view last, error_code& ec) {
    if (Skipped()) {
      if (parts_) d_.texts.resize(part_start_);
      parts_ = false;
      return true;
    }
    std::string_view s(last.data(), last.size());
    if (!parts_ && InSource(last) && IsValidUtf8(s)) {
      return Push(type | (static_cast<uint32_t>(s.size()) << JsonNode::kLengthShift),
                  static_cast<uint32_t>(s.data() - d_.source.data()), ec);
    }
    const size_t start = parts_ ? part_start_ : d_.texts.size();
    parts_ = false;
    d_.texts.append(s.data(), s.size());
    if (!IsValidUtf8(std::string_view(d_.texts).substr(start))) {
      std::string fixed;
      AppendValidUtf8(fixed, std::string_view(d_.texts).substr(start));
      d_.texts.resize(start);
      d_.texts += fixed;
    }
    const size_t len = d_.texts.size() - start;
    if (len > JsonNode::kMaxTextLength) {
      failure_ = "a string of more than " + std::to_string(JsonNode::kMaxTextLength) + " bytes";
      ec = boost::json::error::exception;
      return false;
    }
    return Push(type | JsonNode::kOwnText | (static_cast<uint32_t>(len) << JsonNode::kLengthShift),
                static_cast<uint32_t>(start), ec);
  }

  [[gnu::noinline]] bool Number(string_view last, bool check_range, error_code& ec) {
    std::string_view s(last.data(), last.size());
    size_t start = 0;
    if (parts_) {
      start = part_start_;
      d_.texts.append(s.data(), s.size());
      s = std::string_view(d_.texts).substr(start);
    }
    if (check_range && !ParseJsonNumber(s)) {
      failure_ = "number ";
      if (s.size() > kMaxQuotedNumber) {
        failure_.append(s.substr(0, kMaxQuotedNumber));
        failure_ += "...";
      } else {
        failure_.append(s);
      }
      failure_ += " is out of range";
      ec = boost::json::error::exception;
      return false;
    }
    if (Skipped()) {
      if (parts_) d_.texts.resize(start);
      parts_ = false;
      return true;
    }
    if (s.size() > JsonNode::kMaxTextLength) {
      failure_ = "a number of more than " + std::to_string(JsonNode::kMaxTextLength) + " digits";
      ec = boost::json::error::exception;
      return false;
    }
    const uint32_t tag = JsonNode::kNumber | (static_cast<uint32_t>(s.size()) << JsonNode::kLengthShift);
    if (parts_) {
      parts_ = false;
      return Push(tag | JsonNode::kOwnText, static_cast<uint32_t>(start), ec);
    }
    if (InSource(last)) return Push(tag, static_cast<uint32_t>(s.data() - d_.source.data()), ec);
    const size_t at = d_.texts.size();
    d_.texts.append(s);
    return Push(tag | JsonNode::kOwnText, static_cast<uint32_t>(at), ec);
  }

  JsonData& d_;
  const JsonParseOptions& options_;
  std::vector<uint32_t> open_;  // the open containers' nodes
  size_t skip_depth_ = 0;       // open containers inside a value not kept
  bool skip_next_ = false;      // the next value is not kept
  bool parts_ = false;          // a text is being gathered in texts from part_start_
  size_t part_start_ = 0;
  bool over_budget_ = false;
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
// stands for U+FFFD. Rewriting it as \ufffd in place keeps every offset. A
// backslash outside a string is a syntax error whatever follows it, so
// strings need not be tracked.
void ReplaceLoneSurrogates(std::string& s) {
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
    s.replace(i + 2, 4, "fffd");
    i += 6;
  }
}

const char* KindName(const JsonValue& v) {
  switch (v.GetKind()) {
    case JsonValue::Kind::kBool:
      return "a boolean";
    case JsonValue::Kind::kNumber:
      return "a number";
    case JsonValue::Kind::kString:
      return "a string";
    case JsonValue::Kind::kArray:
      return "an array";
    case JsonValue::Kind::kObject:
      return "an object";
    case JsonValue::Kind::kNull:
      break;
  }
  return "null";
}

}  // namespace

const Error& ErrJsonTreeTooLarge() {
  static const Error kErr = Error::New("the tree is too large");
  return kErr;
}

Result<JsonDocument> ParseJson(std::string content, const JsonParseOptions& options) {
  if (content.size() > std::numeric_limits<uint32_t>::max()) {
    return Fail(Error::New("a document of more than 4 GiB"));
  }
  ReplaceLoneSurrogates(content);
  auto data = std::make_unique<JsonData>();
  data->source = std::move(content);
  const std::string_view input = data->source;

  boost::json::parse_options opts;
  opts.max_depth = kMaxJsonDepth;
  opts.allow_invalid_utf8 = true;  // replaced by U+FFFD as strings are taken
  boost::json::basic_parser<TreeBuilder> parser(opts, *data, options);
  error_code ec;
  const size_t used = parser.write_some(false, input.data(), input.size(), ec);
  if (ec || used < input.size()) {
    const TreeBuilder& h = parser.handler();
    std::string text = !h.Failure().empty() ? h.Failure() : ec ? ec.message() : std::string("extra data");
    text += " at offset ";
    text += std::to_string(used);
    if (h.OverBudget()) return Fail(Error::WithCause(std::move(text), ErrJsonTreeTooLarge()));
    return Fail(Error::New(std::move(text)));
  }
  return JsonDocument(std::move(data));
}

Result<JsonDocument> ParseJsonObject(std::string content, const JsonParseOptions& options) {
  Result<JsonDocument> doc = ParseJson(std::move(content), options);
  if (!doc) return doc;
  const JsonValue root = doc->Root();
  if (root.IsNull() || root.IfObject()) return doc;
  return Fail(Error::New(std::string("the document is ") + KindName(root) + ", not an object"));
}

}  // namespace yorv
