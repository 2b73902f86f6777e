// The TCP ports the daemon connects to: the API's, a proxy's, and DNS.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace yorv {

// The proxy settings libcurl reads from the environment ("name=value"
// entries whose value is set and not empty).
std::vector<std::string> ProxyEnvironment();

// Sorted, without repeats: the port of `api_url` (or its scheme's), the
// port of each proxy in `proxy_env` (as ProxyEnvironment gives them; a
// proxy without one: 443 for https, else libcurl's 1080), and 53 for DNS
// answers that come over TCP. A value that is no address is skipped:
// libcurl would fail on it too.
std::vector<uint16_t> ConnectPorts(std::string_view api_url, const std::vector<std::string>& proxy_env);

}  // namespace yorv
