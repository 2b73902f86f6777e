// Installation and control of the systemd service, and self-update. The
// work is done by systemctl, journalctl and curl, run as child processes.
#pragma once

#include <string>
#include <vector>

namespace yorv {

struct ServicePaths {
  std::string unit_file;          // the systemd unit file
  std::string drop_in_file;       // the unit's hardening drop-in
  std::string installed_program;  // the program the unit runs
  std::string update_temp;        // where `update` downloads to
  std::string signature_temp;     // where `update` downloads the signature to
  std::string service_name;       // the unit's name
};

// Where `update` downloads from: fixed when the program is built.
struct UpdateTarget {
  std::string registry_base;  // "https://<host>/api/packages/..."
  std::string arch;           // "amd64", "arm64", ...
  // The release public key (Ed25519, PEM) a download must be signed with;
  // empty: downloads are not signature-checked.
  std::string release_key_pem;
};

// Each returns the exit status, which is 0 whatever happened inside, except
// for `update` in a build without a release registry (1).
int RunInstall(const ServicePaths& paths);
int RunUninstall(const ServicePaths& paths);
// `verb` is one of start, stop, restart, status.
int RunServiceControl(const ServicePaths& paths, const std::string& verb);
int RunLogs(const ServicePaths& paths);
int RunUpdate(const ServicePaths& paths, const UpdateTarget& target, const std::string& version);
// What `update --help` says about the signature check of a build with
// `release_key_pem` (empty: none).
std::string DescribeUpdateCheck(const std::string& release_key_pem);

}  // namespace yorv
