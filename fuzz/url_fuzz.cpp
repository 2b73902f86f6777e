// Any text as an API address: normalisation fails, or gives
// "<http|https>://<host[:port]>" with nothing after the host, which
// normalises to itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/internal/config_file.h"

namespace {

// Aborts so that the fuzzer keeps the input as a crash. A string_view has no terminating zero to
// rely on, so its length is passed as the precision of %.*s, which must be an int.
[[noreturn]] void Fault(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  yorv::Result<std::string> url = yorv::NormalizeBaseUrl(text);
  if (!url) {
    if (url.error().Text().empty()) Fault("error without text", text);
    return 0;
  }
  const std::string& u = *url;
  // Left unset here: Fault does not return, so both paths that reach substr have given it a value.
  size_t host_at;
  if (u.rfind("http://", 0) == 0) {
    host_at = 7;
  } else if (u.rfind("https://", 0) == 0) {
    host_at = 8;
  } else {
    Fault("bad scheme", u);
  }
  const std::string_view host = std::string_view(u).substr(host_at);
  if (host.empty()) Fault("empty host", u);
  for (char c : host) {
    // Where char is signed, a byte from 0x80 up would compare as negative and count as at most
    // 0x20.
    const auto b = static_cast<unsigned char>(c);
    if (c == '/' || c == '?' || c == '#' || c == '@' || b <= 0x20 || b == 0x7F) Fault("host holds more", u);
  }
  yorv::Result<std::string> again = yorv::NormalizeBaseUrl(u);
  if (!again) Fault("normal form rejected", u + " -> " + again.error().Text());
  if (*again != u) Fault("normal form not stable", u + " -> " + *again);
  return 0;
}
