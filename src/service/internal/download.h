// Where a release is fetched from and how curl is asked to fetch it.
#pragma once

#include <string>
#include <vector>

namespace yorv {

// False for a build without a release registry: an empty base, or one on a
// reserved ".invalid" host (the default of a build from source).
bool HasReleaseRegistry(const std::string& registry_base);

// "latest" for an empty version; any other text unchanged.
std::string EffectiveVersion(const std::string& version);

// "<base>/<version>/yorv-connect-<arch>", the parts inserted as they are.
std::string DownloadAddress(const std::string& registry_base, const std::string& version, const std::string& arch);

// curl's arguments to fetch `address` into `output`: HTTPS only, redirects
// included, certificate verified, an HTTP error status a failure, the
// address taken as it stands (no [1-3] or {a,b} patterns).
std::vector<std::string> CurlArgs(const std::string& address, const std::string& output);

// Where a release's signature is: its program's address with ".sig" appended.
std::string SignatureAddress(const std::string& program_address);

// CurlArgs for the signature, which also refuses an answer announced as
// larger than a signature before any of it is written.
std::vector<std::string> SignatureCurlArgs(const std::string& address, const std::string& output);

}  // namespace yorv
