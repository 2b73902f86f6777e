// The configuration file's parts: its parse, the address's normal form, its
// written form and the directory check. Only config/ and its tests use them.
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"
#include "support/error.h"

namespace yorv {

// Parses file content by the read form.
Error ParseConfig(std::string_view content, Config& cfg);

// Replaces api_url by its normalised form, or leaves the record unchanged and
// returns "api_url is invalid: <cause>".
Error NormalizeConfig(Config& cfg);

// "<lower-case scheme>://<host[:port]>" from an http or https address.
Result<std::string> NormalizeBaseUrl(std::string_view url);

// Creates the directory if needed, then creates and removes a uniquely named
// test file in it.
Error ValidateWritableDir(const std::string& dir);

// The file's written form: exactly the bytes the configuration file holds.
// A sixth line "catch_up": true only when it is on.
std::string ConfigFileText(const Config& cfg);

}  // namespace yorv
