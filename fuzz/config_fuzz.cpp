// Any bytes as the configuration file: the loader gives a record or one of
// its errors; a record it accepts writes back to a file that loads the same,
// and a normalised address normalises to itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/internal/config_file.h"

namespace {

[[noreturn]] void Fault(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  yorv::Config cfg;
  if (yorv::Error err = yorv::ParseConfig(content, cfg)) {
    if (!StartsWith(err.Text(), "invalid JSON: ") && !StartsWith(err.Text(), "cannot read \"")) {
      Fault("unexpected error", err.Text());
    }
    return 0;
  }
  const std::string written = yorv::ConfigFileText(cfg);
  yorv::Config again;
  if (yorv::Error err = yorv::ParseConfig(written, again)) Fault("written file does not load", err.Text());
  if (!(again == cfg)) Fault("written file loads differently", written);

  const yorv::Config before = cfg;
  if (yorv::Error err = yorv::NormalizeConfig(cfg)) {
    if (!(cfg == before)) Fault("failed normalisation changed the record", cfg.api_url);
    if (!StartsWith(err.Text(), "api_url is invalid: ") || !err.Cause()) Fault("unexpected error", err.Text());
    return 0;
  }
  if (!StartsWith(cfg.api_url, "http://") && !StartsWith(cfg.api_url, "https://")) Fault("bad address", cfg.api_url);
  yorv::Config twice = cfg;
  if (yorv::Error err = yorv::NormalizeConfig(twice)) Fault("normal form rejected", err.Text());
  if (!(twice == cfg)) Fault("normal form not stable", twice.api_url);
  return 0;
}
