/*
 * Answers each service command by printing that it is not available in this build and returning 1.
 * The paths and the update target are ignored, and no file or process is touched.
 */
#include "service/service.h"

#include <cstdio>

namespace yorv {
namespace {

int NotAvailable(const char* what) {
  std::printf("%s is not available in this build.\n", what);
  return 1;
}

}  // namespace

int RunInstall(const ServicePaths&) { return NotAvailable("install"); }
int RunUninstall(const ServicePaths&) { return NotAvailable("uninstall"); }
// The verb itself is named, so `restart` prints "restart is not available in this build."
int RunServiceControl(const ServicePaths&, const std::string& verb) { return NotAvailable(verb.c_str()); }
int RunLogs(const ServicePaths&) { return NotAvailable("logs"); }
int RunUpdate(const ServicePaths&, const UpdateTarget&, const std::string&) { return NotAvailable("update"); }

}  // namespace yorv
