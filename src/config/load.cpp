/*
 * Turns the configuration file's text into a record. The document is parsed whole, one member is
 * chosen for each setting, and only then are the chosen values copied, so the order of keys cannot
 * let a case-folded key override an exact one. LoadConfig starts from an empty record and stops at
 * the first step that fails, leaving in the record whatever was filled by then.
 */
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <array>

#include "config/config.h"
#include "config/internal/config_file.h"
#include "support/fs.h"
#include "support/text.h"

namespace yorv {
namespace {

// Ties a key to the string it fills, so that one loop serves all the text settings.
struct Field {
  const char* key;
  std::string Config::*member;
};

// Kept out of the table because its value is a boolean. Like the table's keys it must be lower
// case, since FoldEquals lowers only the document's side.
constexpr char kCatchUpKey[] = "catch_up";

constexpr std::array<Field, 5> kFields{{
    {"api_key", &Config::api_key},
    {"api_url", &Config::api_url},
    {"pdf_dir", &Config::pdf_dir},
    {"json_dir", &Config::json_dir},
    {"quarantine_dir", &Config::quarantine_dir},
}};

// Case-insensitive comparison of a document key with a field's (ASCII) key;
// the Kelvin sign and the long s fold to k and s as Unicode folding says.
bool FoldEquals(std::string_view doc_key, std::string_view field_key) {
  // Two positions are needed because a folded character may take more bytes than its counterpart:
  // at the Kelvin sign in "api_Key", i moves from 4 to 7 and j from 4 to 5.
  size_t i = 0, j = 0;
  while (i < doc_key.size() && j < field_key.size()) {
    char want = field_key[j];
    auto c = static_cast<unsigned char>(doc_key[i]);
    if (c < 0x80) {
      char lc = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      if (lc != want) return false;
      ++i;
    } else {
      size_t len;
      int32_t cp = DecodeUtf8(doc_key, i, &len);
      if (!((cp == 0x212A && want == 'k') || (cp == 0x017F && want == 's'))) return false;
      i += len;
    }
    ++j;
  }
  // Both keys must be used up; otherwise "api" would match "api_key".
  return i == doc_key.size() && j == field_key.size();
}

const char* KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::bool_:
      return "boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
    case boost::json::kind::null:
      return "null";
  }
  return "value";
}

}  // namespace

// A syntax error returns before any field is filled; a wrong-typed value
// fails only after every other field was read.
Error ParseConfig(std::string_view content, Config& cfg) {
  boost::json::error_code ec;
  boost::json::parse_options opts;  // strict JSON, default depth limit
  boost::json::value doc = boost::json::parse(content, ec, {}, opts);
  if (ec) return Error::New("invalid JSON: " + ec.message());
  const boost::json::object* obj = doc.if_object();
  if (obj == nullptr) {
    return Error::New(std::string("invalid JSON: the document is a ") + KindName(doc) + ", not an object");
  }
  // Per field, the member that fills it: an exact key beats a case-folded
  // one wherever it stands; otherwise the later member wins.
  struct Pick {
    // Points into the parsed document, so it is valid only while that lives; null means no key
    // matched.
    const boost::json::key_value_pair* member = nullptr;
    bool exact = false;
  };
  std::array<Pick, kFields.size()> picks{};
  Pick catch_up;
  Error first_type_error;
  for (const auto& member : *obj) {
    const std::string_view key = member.key();
    if (const bool exact = key == kCatchUpKey; exact || FoldEquals(key, kCatchUpKey)) {
      const boost::json::value& v = member.value();
      if (!v.is_null() && !v.is_bool() && !first_type_error) {
        first_type_error = Error::New(std::string("cannot read \"") + std::string(key) +
                                      "\": expected a boolean, found " + KindName(v));
      }
      if (exact || !catch_up.exact) catch_up = Pick{&member, exact};
      continue;
    }
    for (size_t f = 0; f < kFields.size(); ++f) {
      const bool exact = key == kFields[f].key;
      if (!exact && !FoldEquals(key, kFields[f].key)) continue;
      const boost::json::value& v = member.value();
      // Applies to members that lose the choice as well: {"API_KEY":5,"api_key":"k"} fills "k" and
      // still returns the error. Only the first such error is kept.
      if (!v.is_null() && !v.is_string() && !first_type_error) {
        first_type_error = Error::New(std::string("cannot read \"") + std::string(key) +
                                      "\": expected a string, found " + KindName(v));
      }
      if (exact || !picks[f].exact) picks[f] = Pick{&member, exact};
      break;
    }
  }
  for (size_t f = 0; f < kFields.size(); ++f) {
    if (picks[f].member == nullptr) continue;
    // A null or wrong-typed choice leaves the field as it was. {"api_key":null,"API_KEY":"k"}
    // therefore sets nothing, because the exact key has already won.
    if (const boost::json::string* s = picks[f].member->value().if_string()) {
      cfg.*(kFields[f].member) = std::string(s->data(), s->size());
    }
  }
  if (catch_up.member != nullptr) {
    if (const bool* b = catch_up.member->value().if_bool()) cfg.catch_up = *b;
  }
  return first_type_error;
}

Error LoadConfig(const std::string& path, Config& cfg) {
  // Cleared before reading, so that a failure cannot leave values from an earlier load.
  cfg = Config{};
  Result<std::string> content = ReadFile(path);
  if (!content) return content.error();
  if (Error err = ParseConfig(*content, cfg)) return err;
  // Comes last, so a bad address still leaves the other settings filled.
  return NormalizeConfig(cfg);
}

}  // namespace yorv
