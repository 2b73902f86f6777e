#include "service/internal/download.h"

#include "service/internal/signature.h"
#include "support/text.h"

namespace yorv {

bool HasReleaseRegistry(const std::string& registry_base) {
  const size_t scheme = registry_base.find("://");
  if (scheme == std::string::npos) return false;
  const size_t start = scheme + 3;
  std::string host = ToLowerAscii(registry_base.substr(start, registry_base.find_first_of("/:?#", start) - start));
  if (host.ends_with('.')) host.pop_back();
  return !host.empty() && !host.ends_with(".invalid") && host != "invalid";
}

std::string EffectiveVersion(const std::string& version) { return version.empty() ? "latest" : version; }

std::string DownloadAddress(const std::string& registry_base, const std::string& version, const std::string& arch) {
  return registry_base + "/" + version + "/yorv-connect-" + arch;
}

// What is fetched here runs as root, so the user's curlrc must not be able
// to weaken it (-q, first), no plain-text hop is allowed anywhere on the way,
// and an error page must never count as a download. Certificate checks stay
// at curl's default (on). A stalled transfer is ended rather than hanging
// the command forever; a slow one is not.
std::vector<std::string> CurlArgs(const std::string& address, const std::string& output) {
  return {
      "-q",
      "--proto",
      "=https",
      "--proto-redir",
      "=https",
      "--location",
      "--max-redirs",
      "10",
      "--fail",
      "--globoff",
      "--silent",
      "--show-error",
      "--connect-timeout",
      "30",
      "--speed-limit",
      "1",
      "--speed-time",
      "120",
      "--output",
      output,
      "--",
      address,
  };
}

std::string SignatureAddress(const std::string& program_address) { return program_address + ".sig"; }

std::vector<std::string> SignatureCurlArgs(const std::string& address, const std::string& output) {
  std::vector<std::string> args = CurlArgs(address, output);
  args.insert(args.begin() + 1, {"--max-filesize", std::to_string(kSignatureSize)});
  return args;
}

}  // namespace yorv
