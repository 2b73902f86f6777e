// The program's command table and the small bodies that live in the command
// layer (version, validate). The fixed paths are read here and nowhere below.
#include <cstdio>
#include <iostream>

#include "cli/cli.h"
#include "cli/internal/send.h"
#include "cli/internal/tree.h"
#include "config/config.h"
#include "config/dialogue.h"
#include "daemon/daemon.h"
#include "service/service.h"
#include "support/build_info.h"
#include "support/fixed.h"
#include "support/logger.h"

namespace yorv::cli {
namespace {

int RunVersion() {
  std::printf("yorv-connect Version: %s\nArchitecture: %s/%s\n", kVersion, kOs, kArch);
  return 0;
}

int RunValidate() {
  Config cfg;
  // An Error counts as true when something failed. Loading comes first because ValidateConfig
  // works on the cfg filled here, and a failure at either step ends the command with status 1.
  if (Error err = LoadConfig(kConfigFile, cfg)) {
    std::printf("Failed to load configuration: %s\n", err.Text().c_str());
    return 1;
  }
  if (Error err = ValidateConfig(cfg)) {
    std::printf("Configuration is invalid: %s\n", err.Text().c_str());
    return 1;
  }
  std::printf("Configuration is valid.\n");
  return 0;
}

ServicePaths FixedServicePaths() {
  return ServicePaths{
      .unit_file = kUnitFile,
      .drop_in_file = kHardeningDropIn,
      .installed_program = kInstalledProgram,
      .update_temp = kUpdateTempFile,
      .signature_temp = kUpdateSignatureTempFile,
      .service_name = kServiceName,
  };
}

}  // namespace

// Only describes the commands: each body is a function stored for later, so building the tree, as
// the manual page does, starts nothing.
Tree ProgramTree(const std::string& registry_base, const std::string& release_key_pem) {
  Tree t;
  t.name = "yorv-connect";
  t.aliases = {"vantrel-yorv-connect", "vqc", "vtvqc", "yorvc"};
  t.short_desc = "Watches directories and uploads files to APIs";
  t.long_desc = "A lightweight Raspberry Pi tool that automatically uploads PDF and JSON files to the Vantrel API.";
  // Fills the first five members of Command in their declared order, with an empty example and no
  // flags. Whatever else a command needs is set through t.commands.back() right after its add;
  // another add in between would give those settings to the wrong command.
  auto add = [&](std::string name, std::string desc, std::function<int(const Invocation&)> body) {
    t.commands.push_back(Command{std::move(name), std::move(desc), "", {}, std::move(body)});
  };
  add("config", "Create or update the local configuration", [](const Invocation&) { return RunConfig(kConfigFile); });
  add("daemon", "Run the file watcher in foreground mode",
      [](const Invocation&) { return RunDaemon(kConfigFile, kStateDir, ProcessLogger()); });
  add("install", "Install and start the systemd service",
      [](const Invocation&) { return RunInstall(FixedServicePaths()); });
  add("logs", "Show recent service logs and follow output",
      [](const Invocation&) { return RunLogs(FixedServicePaths()); });
  add("restart", "Restart the yorv-connect service",
      [](const Invocation&) { return RunServiceControl(FixedServicePaths(), "restart"); });
  add("send", "Send files to the API now, as the daemon would", [](const Invocation& inv) {
    DiscardProcessLog();  // the senders' records; this command reports in its own lines
    // at() throws for an absent name, so this relies on the invocation holding every declared
    // flag, defaults included. The names here must match those in the flags table below.
    return RunSend(kConfigFile, inv.args, inv.flags.at("dry-run") == "true", std::stoi(inv.flags.at("attempts")),
                   ProcessLogger(), std::cout);
  });
  t.commands.back().args = " FILE...";
  t.commands.back().min_args = 1;
  t.commands.back().example =
      "  sudo yorv-connect send /home/pi/quarantine/*\n"
      "  sudo yorv-connect send --dry-run /home/pi/jsons/4711.json | sed -n 2p | jq .";
  t.commands.back().flags = {
      {"attempts", "Attempts per file (1 to 5), with the daemon's waits between them", "1", "int"},
      {"dry-run", "Print the requests instead of sending them", "false", "bool"},
  };
  // Compares characters instead of converting: "3" passes, while "0", "6", "05", "+3" and an empty
  // value are refused. A value that passes is a single digit, which std::stoi in the body can
  // always convert.
  t.commands.back().check = [](const Invocation& inv) -> std::string {
    const std::string& n = inv.flags.at("attempts");
    if (n.size() != 1 || n[0] < '1' || n[0] > '5')
      return "invalid argument \"" + n + "\" for \"--attempts\" flag: from 1 to 5";
    return "";
  };
  add("start", "Start the yorv-connect service",
      [](const Invocation&) { return RunServiceControl(FixedServicePaths(), "start"); });
  add("status", "Show the status of the yorv-connect service",
      [](const Invocation&) { return RunServiceControl(FixedServicePaths(), "status"); });
  add("stop", "Stop the yorv-connect service",
      [](const Invocation&) { return RunServiceControl(FixedServicePaths(), "stop"); });
  add("uninstall", "Remove the service from systemd",
      [](const Invocation&) { return RunUninstall(FixedServicePaths()); });
  add("update", "Download the latest binary and restart the service",
      [registry_base, release_key_pem](const Invocation& inv) {
        return RunUpdate(FixedServicePaths(), UpdateTarget{registry_base, kArch, release_key_pem},
                         inv.flags.at("version"));
      });
  // Holds its own copy of the key for the same reason.
  t.commands.back().long_desc = [release_key_pem] { return DescribeUpdateCheck(release_key_pem); };
  t.commands.back().example = "  yorv-connect update\n  yorv-connect update --version v1.2.3";
  // No kind is given, so the flag is a "string". Without the flag, RunUpdate receives the word
  // "latest".
  t.commands.back().flags = {{"version", "Version to download (e.g. v1.2.3), defaults to latest", "latest"}};
  add("validate", "Validate configuration and directory accessibility",
      [](const Invocation&) { return RunValidate(); });
  add("version", "Show the installed version", [](const Invocation&) { return RunVersion(); });
  return t;
}

int Execute(int argc, char** argv, const std::string& registry_base, const std::string& release_key_pem) {
  // Skips the program's name, so argc must be at least 1.
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = Dispatch(ProgramTree(registry_base, release_key_pem), args, std::cout, std::cerr);
  // Command bodies write through both std::cout and printf, so both buffers are flushed before the
  // status is returned.
  std::cout.flush();
  std::fflush(stdout);
  // Every status other than 0 becomes 1, so a body that returns 2 still ends the program with 1.
  return status == 0 ? 0 : 1;
}

}  // namespace yorv::cli
