// The configuration record, its file, and its normalisation and validation.
#pragma once

#include <string>
#include <string_view>

#include "support/error.h"

namespace yorv {

// Five text fields; the empty text means "not set". After a successful load
// or NormalizeConfig, api_url is "<scheme>://<host[:port]>" and nothing more.
// catch_up: the daemon keeps a journal of finished files and, at start and
// after lost events, sends what it has not finished.
struct Config {
  std::string api_key;
  std::string api_url;
  std::string pdf_dir;
  std::string json_dir;
  std::string quarantine_dir;
  bool catch_up = false;
  bool operator==(const Config&) const = default;
};

// Reads, parses and normalises the file at `path` into `cfg` (which starts
// empty). On error `cfg` still holds what was read: nothing after a read or
// syntax error, the other fields after a wrong-typed value, the address as
// written after a failed normalisation.
Error LoadConfig(const std::string& path, Config& cfg);

// Parses file content by the read form (exposed for tests and fuzzing).
Error ParseConfig(std::string_view content, Config& cfg);

// Replaces api_url by its normalised form, or leaves the record unchanged and
// returns "api_url is invalid: <cause>".
Error NormalizeConfig(Config& cfg);

// "<lower-case scheme>://<host[:port]>" from an http or https address.
Result<std::string> NormalizeBaseUrl(std::string_view url);

// Every problem, in a fixed order, in one "invalid configuration: ..." error.
// Not read-only: missing directories are created and write-tested.
Error ValidateConfig(const Config& cfg);

// Creates the directory if needed, then creates and removes a uniquely named
// test file in it.
Error ValidateWritableDir(const std::string& dir);

// The file's written form: exactly the bytes the configuration file holds.
// A sixth line "catch_up": true only when it is on.
std::string ConfigFileText(const Config& cfg);

}  // namespace yorv
