/*
 * Asks the kernel which Landlock ABI it offers, and confines the calling thread to the paths and
 * TCP ports of a plan. The ruleset first declares the rights it handles for that ABI; rules then
 * grant some of them back per path and port, and what is handled but not granted is denied.
 * Nothing is enforced until the last system call, so an earlier error leaves the thread
 * unrestricted.
 */
#include "confine/internal/landlock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "confine/internal/landlock_abi.h"
#include "support/fs.h"
#include "support/unique_fd.h"

namespace yorv {
namespace {

namespace ll = landlock;

Error LandlockError(const std::string& what, int err = errno) { return Error::New(what + ": " + ErrnoText(err)); }

// The rights `access` grants on a directory, or on a file.
uint64_t RightsOf(PathAccess access, bool dir) {
  switch (access) {
    case PathAccess::kReadTree:
      // The kernel refuses directory-only rights in a rule on a file, hence the split.
      return dir ? ll::kFsReadFile | ll::kFsReadDir : ll::kFsReadFile;
    case PathAccess::kListTree:
      return dir ? ll::kFsReadDir : 0;
    case PathAccess::kReadFile:
      return ll::kFsReadFile;
    case PathAccess::kWriteTree:
      return dir ? ll::kFsReadDir | ll::kFsWriteFile | ll::kFsTruncate | ll::kFsMakeReg | ll::kFsRemoveFile : 0;
  }
  return 0;
}

// Adds the rule for one path; a system path that does not exist is skipped.
Error AddPathRule(int ruleset, const LandlockPath& p, uint64_t handled) {
  UniqueFd own;
  int fd = p.fd;
  // A descriptor given in the plan is borrowed; `own` closes only one opened here.
  if (fd < 0) {
    own.Reset(::open(p.path.c_str(), O_PATH | O_CLOEXEC));
    if (!own) return errno == ENOENT || errno == ENOTDIR ? Error() : SysError("open", p.path, errno);
    fd = own.Get();
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) return SysError("stat", p.path, errno);
  ll::PathBeneathAttr rule;
  // A right the ruleset does not handle would make the kernel refuse the rule: at ABI 2,
  // kWriteTree loses kFsTruncate and keeps the rest.
  rule.allowed_access = RightsOf(p.access, S_ISDIR(st.st_mode)) & handled;
  rule.parent_fd = fd;
  if (rule.allowed_access == 0) return Error::New("landlock rule for " + p.path + ": no right applies to it");
  if (::syscall(ll::kSysAddRule, ruleset, ll::kRulePathBeneath, &rule, 0) != 0) {
    return LandlockError("landlock_add_rule " + p.path);
  }
  return {};
}

}  // namespace

Result<LandlockSupport> ProbeLandlock() {
  const long abi = ::syscall(ll::kSysCreateRuleset, nullptr, 0, ll::kCreateRulesetVersion);
  if (abi >= 1) return LandlockSupport{static_cast<int>(abi), ""};
  // Landlock absent, disabled or refused counts as ABI 0 with a reason, not as a failure.
  if (errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM) {
    return LandlockSupport{0, "landlock_create_ruleset: " + ErrnoText(errno)};
  }
  return Fail(LandlockError("landlock_create_ruleset"));
}

Error RestrictWithLandlock(const LandlockPlan& plan, int abi) {
  ll::RulesetAttr attr;
  attr.handled_access_fs = ll::FsRightsOfAbi(abi);
  attr.handled_access_net = ll::NetRightsOfAbi(abi);
  attr.scoped = ll::ScopesOfAbi(abi);
  // An older kernel accepts this longer struct only while the fields it does not know are zero.
  UniqueFd ruleset(static_cast<int>(::syscall(ll::kSysCreateRuleset, &attr, sizeof attr, 0)));
  if (!ruleset) return LandlockError("landlock_create_ruleset");
  for (const LandlockPath& p : plan.paths) {
    if (Error err = AddPathRule(ruleset.Get(), p, attr.handled_access_fs)) return err;
  }
  if (attr.handled_access_net != 0) {
    for (uint16_t port : plan.connect_ports) {
      ll::NetPortAttr rule;
      rule.allowed_access = ll::kNetConnectTcp;
      rule.port = port;
      if (::syscall(ll::kSysAddRule, ruleset.Get(), ll::kRuleNetPort, &rule, 0) != 0) {
        return LandlockError("landlock_add_rule port " + std::to_string(port));
      }
    }
  }
  // Needs no_new_privs or CAP_SYS_ADMIN; threads created later inherit the restriction, which
  // cannot be lifted.
  if (::syscall(ll::kSysRestrictSelf, ruleset.Get(), 0) != 0) return LandlockError("landlock_restrict_self");
  return {};
}

}  // namespace yorv
