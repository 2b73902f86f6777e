#include "confine/internal/syscall_filter.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "confine/internal/sanitized.h"
#include "support/fs.h"
#include "support/unique_fd.h"

namespace yorv {
namespace {

// Refused outright. Names this architecture lacks (chmod on arm64, say)
// are skipped; libseccomp resolves the rest per architecture.
constexpr const char* kDenied[] = {
    // running programs
    "execve",
    "execveat",
    // other processes' memory and descriptors
    "process_vm_readv",
    "process_vm_writev",
    "pidfd_getfd",
    "kcmp",
    // mounts, the new mount API, namespaces, changing root
    "mount",
    "umount",
    "umount2",
    "move_mount",
    "open_tree",
    "fsopen",
    "fsconfig",
    "fsmount",
    "fspick",
    "mount_setattr",
    "pivot_root",
    "chroot",
    "unshare",
    "setns",
    // the kernel itself
    "init_module",
    "finit_module",
    "delete_module",
    "kexec_load",
    "kexec_file_load",
    "bpf",
    "perf_event_open",
    "reboot",
    "swapon",
    "swapoff",
    "acct",
    "quotactl",
    "quotactl_fd",
    "syslog",
    "vhangup",
    "iopl",
    "ioperm",
    "lookup_dcookie",
    "nfsservctl",
    "uselib",
    "_sysctl",
    "fanotify_init",
    "userfaultfd",
    // identities
    "setuid",
    "setgid",
    "setreuid",
    "setregid",
    "setresuid",
    "setresgid",
    "setfsuid",
    "setfsgid",
    "setgroups",
    // keyrings
    "keyctl",
    "add_key",
    "request_key",
    // file handles: with CAP_DAC_READ_SEARCH, a way around every path check
    "open_by_handle_at",
    "name_to_handle_at",
    // the clock
    "settimeofday",
    "clock_settime",
    "clock_adjtime",
    "adjtimex",
    "stime",
    // io_uring runs operations the filter never sees
    "io_uring_setup",
    "io_uring_enter",
    "io_uring_register",
    // modes, owners and sizes by path: the road changes only files it holds
    // open (fchmod, fchown, ftruncate), and root owns most of the system's
    // files (Landlock before ABI 3 does not cover truncate)
    "chmod",
    "fchmodat",
    "chown",
    "lchown",
    "fchownat",
    "truncate",
};

// fchmodat2 (Linux 6.6) is newer than Debian 12's libseccomp; its number is
// the same in every architecture's table.
constexpr int kFchmodat2 = 452;

// Namespace flags clone() may carry; its flags are the first argument on
// both architectures built here.
constexpr uint64_t kCloneNamespaces[] = {CLONE_NEWNS,   CLONE_NEWCGROUP, CLONE_NEWUTS, CLONE_NEWIPC,
                                         CLONE_NEWUSER, CLONE_NEWPID,    CLONE_NEWNET};

struct CtxRelease {
  void operator()(void* ctx) const { seccomp_release(ctx); }
};
using FilterCtx = std::unique_ptr<void, CtxRelease>;

Error SeccompError(const std::string& what, int rc) { return Error::New(what + ": " + ErrnoText(-rc)); }

Result<FilterCtx> BuildFilter() {
  FilterCtx ctx(seccomp_init(SCMP_ACT_ALLOW));
  if (!ctx) return Fail(Error::New("seccomp_init failed"));
  // A call made through another architecture's entry (i386 on amd64)
  // would pass a filter written for this one: those end the process.
  int rc = seccomp_attr_set(ctx.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
  if (rc == 0) rc = seccomp_attr_set(ctx.get(), SCMP_FLTATR_CTL_TSYNC, 1);
  if (rc != 0) return Fail(SeccompError("seccomp_attr_set", rc));
  const uint32_t deny = SCMP_ACT_ERRNO(EPERM);
  auto add = [&](const std::string& what, int nr, unsigned count, const scmp_arg_cmp* cmp, uint32_t action) -> Error {
    const int r = seccomp_rule_add_array(ctx.get(), action, nr, count, cmp);
    return r == 0 ? Error() : SeccompError("seccomp_rule_add " + what, r);
  };
  for (const char* name : kDenied) {
    const int nr = seccomp_syscall_resolve_name(name);
    if (nr == __NR_SCMP_ERROR) continue;  // not a call of this architecture
    if (Error err = add(name, nr, 0, nullptr, deny)) return Fail(err);
  }
  if (Error err = add("fchmodat2", kFchmodat2, 0, nullptr, deny)) return Fail(err);
  if (!kLeakCheckedBuild) {
    if (Error err = add("ptrace", SCMP_SYS(ptrace), 0, nullptr, deny)) return Fail(err);
  }
  for (uint64_t flag : kCloneNamespaces) {
    const scmp_arg_cmp cmp = SCMP_A0_64(SCMP_CMP_MASKED_EQ, flag, flag);
    if (Error err = add("clone", SCMP_SYS(clone), 1, &cmp, deny)) return Fail(err);
  }
  // clone3 passes its flags in memory, out of the filter's sight: ENOSYS
  // makes the C library fall back to clone.
  if (Error err = add("clone3", SCMP_SYS(clone3), 0, nullptr, SCMP_ACT_ERRNO(ENOSYS))) return Fail(err);
  // Reading the persona (0xffffffff) is all anyone here does; set high
  // bits, which the kernel ignores, make a query refused, never a change
  // allowed.
  const scmp_arg_cmp query = SCMP_A0_32(SCMP_CMP_NE, 0xffffffffu);
  if (Error err = add("personality", SCMP_SYS(personality), 1, &query, deny)) return Fail(err);
  // Typing into a terminal the daemon's output may be. The kernel reads the
  // request's low 32 bits, so only those are compared: set high bits must
  // not slip it past.
  const scmp_arg_cmp sti = SCMP_A1_64(SCMP_CMP_MASKED_EQ, 0xffffffffu, static_cast<uint32_t>(TIOCSTI));
  if (Error err = add("ioctl", SCMP_SYS(ioctl), 1, &sti, deny)) return Fail(err);
  return ctx;
}

}  // namespace

Error LoadSyscallFilter() {
  Result<FilterCtx> ctx = BuildFilter();
  if (!ctx) return ctx.error();
  const int rc = seccomp_load(ctx->get());
  // With TSYNC, a positive value is the id of a thread that could not be synchronised.
  if (rc > 0) return Error::New("seccomp_load: thread " + std::to_string(rc) + " could not take the filter");
  if (rc != 0) return SeccompError("seccomp_load", rc);
  return {};
}

Result<std::string> SyscallFilterBpf() {
  // libseccomp fits the filter to what the running kernel offers; under
  // qemu-user, which offers no seccomp, the filter is built as for a kernel
  // with thread sync and KILL_PROCESS (API level 3), as every kernel this
  // program runs on has.
  if (seccomp_api_get() < 3 && seccomp_api_set(3) != 0) return Fail(Error::New("seccomp_api_set(3) failed"));
  Result<FilterCtx> ctx = BuildFilter();
  if (!ctx) return Fail(ctx.error());
  UniqueFd out(::memfd_create("seccomp-bpf", MFD_CLOEXEC));
  if (!out) return Fail(SysError("memfd_create", "seccomp-bpf", errno));
  if (int rc = seccomp_export_bpf(ctx->get(), out.Get()); rc != 0) return Fail(SeccompError("seccomp_export_bpf", rc));
  std::string bpf;
  char buf[4096];
  for (off_t off = 0;;) {
    const ssize_t n = ::pread(out.Get(), buf, sizeof buf, off);
    if (n < 0) return Fail(SysError("read", "seccomp-bpf", errno));
    if (n == 0) break;
    bpf.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return bpf;
}

}  // namespace yorv
