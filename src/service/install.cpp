#include <unistd.h>

#include "service/internal/service_io.h"
#include "service/internal/unit_file.h"
#include "service/service.h"

namespace yorv {

int RunInstall(const ServicePaths& paths) {
  PrintLine("Setting up systemd service...");
  if (Error err = WriteUnitFile(paths.unit_file, UnitText(paths.installed_program))) {
    PrintLine("Failed to write service file (sudo required): " + err.Text());
    return 0;
  }
  // Without its drop-in the service would run with every privilege of
  // root's: nothing is loaded or started then (the old drop-in, if any,
  // stays in place).
  if (Error err = WriteDropInFile(paths.drop_in_file, HardeningText())) {
    PrintLine("Failed to write service file (sudo required): " + err.Text());
    return 0;
  }
  // Each step runs whatever the one before it did; systemctl reports to the
  // journal, and the operator checks with `status`.
  RunSystemctl({"daemon-reload"});
  RunSystemctl({"enable", paths.service_name});
  RunSystemctl({"start", paths.service_name});
  PrintLine("Service installed and started successfully.");
  return 0;
}

int RunUninstall(const ServicePaths& paths) {
  PrintLine("Running uninstall...");
  RunSystemctl({"stop", paths.service_name});
  RunSystemctl({"disable", paths.service_name});
  (void)::unlink(paths.unit_file.c_str());  // nothing installed is fine too
  RemoveDropInFile(paths.drop_in_file);
  RunSystemctl({"daemon-reload"});
  PrintLine("Service removed from systemd. To delete the binary, run 'sudo rm " + paths.installed_program + "'.");
  return 0;
}

}  // namespace yorv
