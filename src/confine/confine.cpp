#include "confine/confine.h"

#include <dirent.h>
#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <linux/capability.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "confine/internal/capabilities.h"
#include "confine/internal/landlock.h"
#include "confine/internal/sanitized.h"
#include "confine/internal/syscall_filter.h"
#include "support/fixed.h"
#include "support/paths.h"

namespace yorv {
namespace {

// What the C library's resolver and OpenSSL read while requests run (found
// with strace on the road): the resolver's files at every lookup or when
// they change, the CA bundle at every new TLS connection, certificates by
// hash from the CA directory. The time zone and OpenSSL's configuration are
// read once, before this point.
constexpr const char* kResolverFiles[] = {"/etc/hosts",     "/etc/resolv.conf", "/etc/nsswitch.conf",
                                          "/etc/host.conf", "/etc/gai.conf",    "/etc/ld.so.cache"};
constexpr const char* kCertificateDirs[] = {"/etc/ssl/certs", "/usr/share/ca-certificates",
                                            "/usr/local/share/ca-certificates"};

// The directory of the C library, where the resolver's NSS modules
// (mdns4_minimal, resolve, myhostname) are loaded from on the first lookup.
std::string LibcDir() {
  // A function no sanitizer intercepts, so the address is the C library's.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&gnu_get_libc_version), &info) == 0 || info.dli_fname == nullptr) return "";
  return ParentDir(info.dli_fname);
}

std::vector<LandlockPath> SystemPaths() {
  std::vector<LandlockPath> paths;
  for (const char* f : kResolverFiles) paths.push_back({f, PathAccess::kReadFile});
  // A resolv.conf that links into a directory of its own (systemd-resolved,
  // resolvconf) is rewritten there by rename: the directory is read, so
  // the new file is too.
  struct stat st;
  if (::lstat("/etc/resolv.conf", &st) == 0 && S_ISLNK(st.st_mode)) {
    if (std::unique_ptr<char, decltype(&std::free)> target(::realpath("/etc/resolv.conf", nullptr), &std::free);
        target) {
      const std::string dir = ParentDir(target.get());
      if (dir != "/" && dir != "/etc") paths.push_back({dir, PathAccess::kReadFile});
    }
  }
  for (const char* d : kCertificateDirs) paths.push_back({d, PathAccess::kReadTree});
  if (const std::string libc = LibcDir(); !libc.empty()) paths.push_back({libc, PathAccess::kReadFile});
  if (kLeakCheckedBuild) paths.push_back({"/proc", PathAccess::kReadTree});
  return paths;
}

// Threads of this process, from /proc; -1 if it cannot be read.
int ThreadCount() {
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace

bool ConfineOffRequested() {
  const char* v = std::getenv(kConfineEnv);
  return v != nullptr && std::strcmp(v, "off") == 0;
}

Result<ConfineReport> Confine(const ConfinePlan& plan) {
  // no_new_privs, capabilities and Landlock bind the calling thread only.
  if (const int threads = ThreadCount(); threads != 1) {
    return Fail(Error::New(threads < 0 ? "cannot count this process's threads"
                                       : std::to_string(threads) + " threads are running; a thread started before "
                                                                   "confinement would escape it"));
  }
  Result<LandlockSupport> landlock = ProbeLandlock();
  if (!landlock) return Fail(landlock.error());
  const int abi = landlock->abi;

  ConfineReport report;
  if (Error err = SetNoNewPrivs()) return Fail(err);
  report.applied = "no_new_privs";

  if (abi >= 1) {
    LandlockPlan ll{plan.paths, plan.connect_ports};
    for (LandlockPath& p : SystemPaths()) ll.paths.push_back(std::move(p));
    if (Error err = RestrictWithLandlock(ll, abi)) return Fail(err);
    report.applied += ", Landlock ABI " + std::to_string(abi);
    if (abi < 4) {
      report.missing = "Landlock TCP rules";
      report.missing_why = "Landlock ABI " + std::to_string(abi) + ", TCP rules need 4 (Linux 6.7)";
    }
  } else {
    report.missing = "Landlock";
    report.missing_why = landlock->absent;
  }

  std::vector<int> keep = plan.keep_capabilities;
  if (kLeakCheckedBuild) keep.push_back(CAP_SYS_PTRACE);
  Result<CapabilityOutcome> caps = KeepOnlyCapabilities(keep);
  if (!caps) return Fail(caps.error());
  report.applied += ", capabilities " + caps->kept;
  if (!caps->bounding_reduced) report.applied += " (bounding set as inherited)";

  if (Error err = LoadSyscallFilter()) return Fail(err);
  report.applied += ", seccomp";
  return report;
}

}  // namespace yorv
