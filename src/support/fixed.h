// Fixed names and paths of the program, in one place. Only the command
// layer reads the paths; everything below it takes them as arguments.
#pragma once

namespace yorv {

inline constexpr char kProgramName[] = "yorv-connect";
inline constexpr char kInstalledProgram[] = "/usr/local/bin/yorv-connect";
inline constexpr char kUpdateTempFile[] = "/usr/local/bin/yorv-connect.tmp";
inline constexpr char kUpdateSignatureTempFile[] = "/usr/local/bin/yorv-connect.sig.tmp";
inline constexpr char kServiceName[] = "yorv-connect.service";
inline constexpr char kUnitFile[] = "/etc/systemd/system/yorv-connect.service";
// Confines the service; beside the unit, which keeps its own text.
inline constexpr char kHardeningDropIn[] = "/etc/systemd/system/yorv-connect.service.d/hardening.conf";
inline constexpr char kConfigFile[] = "/etc/vantrel-yorv-connect.json";
// The daemon's own state (the catch-up journal), root only.
inline constexpr char kStateDir[] = "/var/lib/yorv-connect";
inline constexpr char kWriteTestPrefix[] = ".yorv-connect-write-test-";
// Set to 1, the daemon stays dumpable (a developer's core files).
inline constexpr char kCoreDumpsEnv[] = "YORV_CORE_DUMPS";
// Set to off, the daemon and send run unconfined (a developer's debugging).
inline constexpr char kConfineEnv[] = "YORV_CONFINE";

}  // namespace yorv
