#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "service/download.h"
#include "service/elf_check.h"
#include "service/service.h"
#include "support/fs.h"
#include "support/process.h"

namespace yorv {
namespace {

// The new program must be on disk before the rename makes it the one the
// service starts: a power cut in between must not leave an empty program.
Error SyncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return SysError("sync", path, err);
  }
  ::close(fd);
  return {};
}

// Mode, flush, then one rename over the installed program: a running
// service keeps its old image until the restart.
Error PutInPlace(const std::string& temp, const std::string& installed) {
  if (::chmod(temp.c_str(), 0755) != 0) return SysError("chmod", temp, errno);
  if (Error err = SyncFile(temp)) return err;
  if (::rename(temp.c_str(), installed.c_str()) != 0) return SysError("rename", temp + " " + installed, errno);
  return {};
}

}  // namespace

int RunUpdate(const ServicePaths& paths, const UpdateTarget& target, const std::string& version) {
  const std::string effective = EffectiveVersion(version);
  PrintLine("Downloading version " + effective + " for architecture " + target.arch + "...");
  // A build from source without a registry would only reach a reserved
  // name; say why instead of showing curl's name-resolution failure.
  if (!HasReleaseRegistry(target.registry_base)) {
    PrintLine("Download failed: this build has no release registry");
    return 0;
  }
  const std::string address = DownloadAddress(target.registry_base, effective, target.arch);

  if (Error err = RunProcess("curl", CurlArgs(address, paths.update_temp), ChildOutput::kDiscarded)) {
    PrintLine("Download failed: " + err.Text());
    return 0;
  }
  if (Error err = CheckProgramFile(paths.update_temp, target.arch)) {
    (void)::unlink(paths.update_temp.c_str());
    PrintLine("Download failed: " + err.Text());
    return 0;
  }
  if (Error err = PutInPlace(paths.update_temp, paths.installed_program)) {
    PrintLine("Update failed: " + err.Text());
    return 0;
  }
  PrintLine("Update successful. Restarting service...");
  RunSystemctl({"restart", paths.service_name});
  return 0;
}

}  // namespace yorv
