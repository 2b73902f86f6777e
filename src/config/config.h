// The configuration record: its loading and its validation.
#pragma once

#include <string>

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

// Every problem, in a fixed order, in one "invalid configuration: ..." error.
// Not read-only: missing directories are created and write-tested.
Error ValidateConfig(const Config& cfg);

}  // namespace yorv
