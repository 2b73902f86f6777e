/*
 * Derives the allowed TCP ports from the API address and the proxy environment. ProxyEnvironment
 * gathers name=value strings; ConnectPorts splits them and hands each address to PortOf, which
 * takes the explicit port or a default.
 */
#include "confine/connect_ports.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "support/text.h"

namespace yorv {
namespace {

constexpr uint16_t kDnsPort = 53;
// libcurl's port for a proxy address that names none, unless it is https.
constexpr uint16_t kCurlProxyPort = 1080;

// The variables libcurl consults (http_proxy only in lower case).
constexpr const char* kProxyVariables[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};

std::optional<uint16_t> PortOf(std::string_view address, bool proxy) {
  std::string text(TrimSpace(address));
  if (text.find("://") == std::string::npos) text = "http://" + text;  // libcurl's reading of a bare proxy
  auto url = boost::urls::parse_uri(text);
  if (!url || !url->has_authority()) return std::nullopt;
  if (url->has_port()) {
    const unsigned long port = std::strtoul(std::string(url->port()).c_str(), nullptr, 10);
    if (port == 0 || port > 65535) return std::nullopt;
    return static_cast<uint16_t>(port);
  }
  const std::string scheme = ToLowerAscii(url->scheme());
  if (scheme == "https") return 443;
  if (proxy) return kCurlProxyPort;
  if (scheme == "http") return 80;
  return std::nullopt;
}

}  // namespace

std::vector<std::string> ProxyEnvironment() {
  std::vector<std::string> env;
  for (const char* name : kProxyVariables) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

std::vector<uint16_t> ConnectPorts(std::string_view api_url, const std::vector<std::string>& proxy_env) {
  std::vector<uint16_t> ports{kDnsPort};
  if (std::optional<uint16_t> p = PortOf(api_url, false)) ports.push_back(*p);
  for (const std::string& entry : proxy_env) {
    // Only the first "=" separates, so the value may contain others.
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    if (std::optional<uint16_t> p = PortOf(std::string_view(entry).substr(eq + 1), true)) ports.push_back(*p);
  }
  std::sort(ports.begin(), ports.end());
  // std::unique removes adjacent repeats only, so the sort must come first.
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

}  // namespace yorv
