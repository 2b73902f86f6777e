#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "service/internal/download.h"
#include "service/internal/elf_check.h"
#include "service/internal/service_io.h"
#include "service/internal/signature.h"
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

// The signature of the program just downloaded to `paths.update_temp`,
// fetched beside it and checked over the whole file.
Error CheckSignature(const ServicePaths& paths, const ReleaseKey& key, const std::string& program_address) {
  const std::string address = SignatureAddress(program_address);
  // curl leaves an old file in place when it writes nothing.
  (void)::unlink(paths.signature_temp.c_str());
  if (Error err = RunProcess("curl", SignatureCurlArgs(address, paths.signature_temp), ChildOutput::kDiscarded)) {
    // curl's "maximum file size exceeded"
    if (err.Text() == "exit status 63") {
      return Error::New("the signature file is larger than " + std::to_string(kSignatureSize) + " bytes");
    }
    return Error::WithCause("could not download the signature " + address + ": " + err.Text(), err);
  }
  return key.VerifyFile(paths.update_temp, paths.signature_temp);
}

}  // namespace

std::string DescribeUpdateCheck(const std::string& release_key_pem) {
  if (release_key_pem.empty()) return "This build has no release key: a download is not signature-checked.";
  Result<ReleaseKey> key = ReleaseKey::FromPem(release_key_pem);
  if (!key) return "This build's " + key.error().Text() + ": every download is refused.";
  return "This build installs a download only when its Ed25519 signature, fetched from the same address with "
         "\".sig\" appended, verifies under the release key built in, fingerprint " +
         key->Fingerprint() + " (the first 16 hex digits of the SHA-256 of the raw 32-byte key).";
}

int RunUpdate(const ServicePaths& paths, const UpdateTarget& target, const std::string& version) {
  const std::string effective = EffectiveVersion(version);
  PrintLine("Downloading version " + effective + " for architecture " + target.arch + "...");
  // A build from source without a registry would only reach a reserved
  // name; say why instead of showing curl's name-resolution failure.
  if (!HasReleaseRegistry(target.registry_base)) {
    PrintLine("Download failed: this build has no release registry");
    return 0;
  }
  // A build with a key it cannot read refuses everything rather than
  // installing unchecked.
  std::optional<ReleaseKey> key;
  if (!target.release_key_pem.empty()) {
    Result<ReleaseKey> parsed = ReleaseKey::FromPem(target.release_key_pem);
    if (!parsed) {
      PrintLine("Download failed: " + parsed.error().Text());
      return 0;
    }
    key = std::move(*parsed);
  }
  const std::string address = DownloadAddress(target.registry_base, effective, target.arch);

  if (Error err = RunProcess("curl", CurlArgs(address, paths.update_temp), ChildOutput::kDiscarded)) {
    (void)::unlink(paths.update_temp.c_str());  // whatever part of it came
    PrintLine("Download failed: " + err.Text());
    return 0;
  }
  // The signature is checked before anything reads the download as a
  // program, and nothing but the temporary files exists until both checks
  // have passed.
  Error refused;
  if (key) {
    refused = CheckSignature(paths, *key, address);
    (void)::unlink(paths.signature_temp.c_str());
  }
  if (!refused) refused = CheckProgramFile(paths.update_temp, target.arch);
  if (refused) {
    (void)::unlink(paths.update_temp.c_str());
    PrintLine("Download failed: " + refused.Text());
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
