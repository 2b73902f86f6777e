/*
 * Tests the port list and the system call filter without opening a connection or loading the
 * filter into the kernel. The first test compares ConnectPorts with a table of addresses and proxy
 * settings. The second takes the BPF program as bytes from SyscallFilterBpf and lets RunFilter
 * interpret it on records built by Call, so the verdict on a call such as reboot is checked
 * without issuing it.
 */
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/personality.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "confine/connect_ports.h"
#include "confine/internal/syscall_filter.h"

namespace yorv {
namespace {

// The expected lists are ascending and free of repeats because ConnectPorts sorts and removes
// duplicates. In the last case the API itself uses 53, so that port appears once, and the proxy
// value does not parse and adds nothing.
TEST(ConnectPorts, ApiProxiesAndDns) {
  struct Case {
    const char* api;
    std::vector<std::string> env;
    std::vector<uint16_t> want;
  } cases[] = {
      {"https://api.example.org", {}, {53, 443}},
      {"http://api.example.org", {}, {53, 80}},
      {"https://api.example.org:8443", {}, {53, 8443}},
      {"http://[::1]:9000", {}, {53, 9000}},
      // libcurl's defaults for a proxy without a port: 1080, 443 for https
      {"https://api.example.org", {"https_proxy=http://proxy:3128", "all_proxy=proxy.lan"}, {53, 443, 1080, 3128}},
      {"http://a", {"http_proxy=https://proxy", "ALL_PROXY=socks5h://s:9050"}, {53, 80, 443, 9050}},
      {"http://a:53", {"HTTPS_PROXY=not a url at all:x"}, {53}},
  };
  for (const Case& c : cases) EXPECT_EQ(ConnectPorts(c.api, c.env), c.want) << c.api;
}

// Runs a classic BPF seccomp program on one call, as the kernel would;
// fails the test on an instruction it does not know.
uint32_t RunFilter(const std::string& bpf, const seccomp_data& call) {
  const auto* prog = reinterpret_cast<const sock_filter*>(bpf.data());
  // The string holds raw sock_filter records. The division would silently drop a partial one at
  // the end, so the caller checks the size first.
  const size_t len = bpf.size() / sizeof(sock_filter);
  const auto* data = reinterpret_cast<const unsigned char*>(&call);
  // The accumulator, the index register and the scratch words of the classic BPF machine.
  uint32_t a = 0, x = 0, mem[BPF_MEMWORDS] = {};
  for (size_t pc = 0; pc < len; ++pc) {
    const sock_filter& in = prog[pc];
    switch (in.code) {
      case BPF_LD | BPF_W | BPF_ABS:
        // A load takes four bytes and seccomp_data has 64, so 60 is the last offset that fits. The
        // 0 returned after a failure equals no verdict the table expects, so the case itself fails
        // too.
        if (in.k + 4 > sizeof call) return ADD_FAILURE() << "load beyond seccomp_data", 0;
        // Seccomp loads use host byte order, so a plain copy matches the kernel. A 64-bit argument
        // needs two such loads, one for each half.
        std::memcpy(&a, data + in.k, 4);
        break;
      case BPF_LD | BPF_IMM:
        a = in.k;
        break;
      case BPF_LDX | BPF_IMM:
        x = in.k;
        break;
      case BPF_LD | BPF_MEM:
        a = mem[in.k];
        break;
      case BPF_LDX | BPF_MEM:
        x = mem[in.k];
        break;
      case BPF_ST:
        mem[in.k] = a;
        break;
      case BPF_STX:
        mem[in.k] = x;
        break;
      case BPF_ALU | BPF_AND | BPF_K:
        a &= in.k;
        break;
      case BPF_ALU | BPF_OR | BPF_K:
        a |= in.k;
        break;
      case BPF_MISC | BPF_TAX:
        x = a;
        break;
      case BPF_MISC | BPF_TXA:
        a = x;
        break;
      case BPF_JMP | BPF_JA:
        // Offsets count from the following instruction, and the loop's own increment supplies that
        // step: at pc 5 an offset of 2 continues at 8.
        pc += in.k;
        break;
      case BPF_JMP | BPF_JEQ | BPF_K:
        // Conditional jumps add one of two offsets in the same way, and an offset of 0 falls
        // through to the next instruction.
        pc += a == in.k ? in.jt : in.jf;
        break;
      case BPF_JMP | BPF_JGT | BPF_K:
        pc += a > in.k ? in.jt : in.jf;
        break;
      case BPF_JMP | BPF_JGE | BPF_K:
        pc += a >= in.k ? in.jt : in.jf;
        break;
      case BPF_JMP | BPF_JSET | BPF_K:
        pc += (a & in.k) != 0 ? in.jt : in.jf;
        break;
      case BPF_RET | BPF_K:
        return in.k;
      case BPF_RET | BPF_A:
        return a;
      default:
        ADD_FAILURE() << "unknown BPF instruction 0x" << std::hex << in.code;
        return 0;
    }
  }
  // Reached when a jump leads past the last instruction or no return ends the path.
  ADD_FAILURE() << "the program ran off its end";
  return 0;
}

#if defined(__x86_64__)
// The tag the kernel puts in seccomp_data for this build's native calls; kOtherArch is that of the
// 32-bit entry on the same processor family.
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
constexpr uint32_t kOtherArch = AUDIT_ARCH_I386;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
constexpr uint32_t kOtherArch = AUDIT_ARCH_ARM;
#endif

// Arguments not given, and the instruction pointer, stay zero. At most six values may be passed,
// the size of the args array.
seccomp_data Call(long nr, std::initializer_list<uint64_t> args = {}, uint32_t arch = kArch) {
  seccomp_data d{};
  d.nr = static_cast<int>(nr);
  d.arch = arch;
  size_t i = 0;
  for (uint64_t v : args) d.args[i++] = v;
  return d;
}

constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;
// The action sits in the high 16 bits and the errno in the low ones, so a verdict with a different
// errno does not compare equal.
constexpr uint32_t kEperm = SECCOMP_RET_ERRNO | EPERM;

// The filter this build would load, run on calls of its own architecture
// (under qemu-user for arm64): each refused call gets EPERM, the road's
// calls pass, and a call through another architecture's entry ends the
// process.
TEST(SyscallFilter, RefusesWhatTheRoadNeverDoes) {
  Result<std::string> bpf = SyscallFilterBpf();
  // These assertions stop the test before RunFilter would be given an absent, empty or unevenly
  // sized program.
  ASSERT_TRUE(bpf) << bpf.error().Text();
  ASSERT_GT(bpf->size(), 0u);
  ASSERT_EQ(bpf->size() % sizeof(sock_filter), 0u);
  // The flags glibc passes to clone for a new thread. Alone they must be allowed, and with
  // CLONE_NEWNET added refused, so the verdict has to depend on the namespace bit.
  const uint64_t k_thread = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM |
                            CLONE_SETTLS | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
  // Each case expects an exact verdict. Several form pairs that mark a boundary: truncate is
  // refused but ftruncate allowed, and personality is refused with a new value but allowed as the
  // 0xffffffff query. clone3 gets ENOSYS because its flags lie in a structure in memory, which a
  // seccomp filter cannot read, while clone passes them as an argument.
  struct Case {
    const char* what;
    seccomp_data call;
    uint32_t want;
  } cases[] = {
    {"execve", Call(SYS_execve), kEperm},
    {"execveat", Call(SYS_execveat), kEperm},
    {"process_vm_readv", Call(SYS_process_vm_readv), kEperm},
    {"mount", Call(SYS_mount), kEperm},
    {"fsopen", Call(SYS_fsopen), kEperm},
    {"unshare", Call(SYS_unshare, {CLONE_NEWUSER}), kEperm},
    {"setns", Call(SYS_setns), kEperm},
    {"chroot", Call(SYS_chroot), kEperm},
    {"clone a user namespace", Call(SYS_clone, {CLONE_NEWUSER | SIGCHLD}), kEperm},
    {"clone a network namespace", Call(SYS_clone, {k_thread | CLONE_NEWNET}), kEperm},
    {"clone3, so that the C library uses clone", Call(SYS_clone3), SECCOMP_RET_ERRNO | ENOSYS},
    {"init_module", Call(SYS_init_module), kEperm},
    {"kexec_load", Call(SYS_kexec_load), kEperm},
    {"bpf", Call(SYS_bpf), kEperm},
    {"setuid", Call(SYS_setuid, {0}), kEperm},
    {"setresgid", Call(SYS_setresgid), kEperm},
    {"setgroups", Call(SYS_setgroups), kEperm},
    {"keyctl", Call(SYS_keyctl), kEperm},
    {"open_by_handle_at", Call(SYS_open_by_handle_at), kEperm},
    {"reboot", Call(SYS_reboot), kEperm},
    {"clock_settime", Call(SYS_clock_settime), kEperm},
    {"perf_event_open", Call(SYS_perf_event_open), kEperm},
    {"userfaultfd", Call(SYS_userfaultfd), kEperm},
    {"io_uring_setup", Call(SYS_io_uring_setup), kEperm},
    {"fchmodat", Call(SYS_fchmodat), kEperm},
    {"fchmodat2", Call(452), kEperm},
    {"fchownat", Call(SYS_fchownat), kEperm},
    {"truncate", Call(SYS_truncate), kEperm},
    {"personality set", Call(SYS_personality, {ADDR_NO_RANDOMIZE}), kEperm},
    {"TIOCSTI", Call(SYS_ioctl, {1, TIOCSTI}), kEperm},
    {"TIOCSTI with high bits the kernel ignores", Call(SYS_ioctl, {1, (1ull << 32) | TIOCSTI}), kEperm},
#if !defined(__SANITIZE_ADDRESS__)
    {"ptrace", Call(SYS_ptrace), kEperm},
#endif
    {"read", Call(SYS_read), kAllow},
    {"openat", Call(SYS_openat), kAllow},
    {"connect", Call(SYS_connect), kAllow},
    {"fchmod", Call(SYS_fchmod), kAllow},
    {"fchown", Call(SYS_fchown), kAllow},
    {"ftruncate", Call(SYS_ftruncate), kAllow},
    {"clone a thread", Call(SYS_clone, {k_thread}), kAllow},
    {"clone a child (fork)", Call(SYS_clone, {CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID | SIGCHLD}), kAllow},
    {"personality query", Call(SYS_personality, {0xffffffffu}), kAllow},
    {"ioctl TCGETS", Call(SYS_ioctl, {1, TCGETS}), kAllow},
    {"landlock_restrict_self", Call(SYS_landlock_restrict_self), kAllow},
    {"another architecture's entry", Call(SYS_read, {}, kOtherArch), SECCOMP_RET_KILL_PROCESS},
#if defined(__x86_64__)
    {"an x32 call, which shares the architecture's tag", Call(0x40000000 | SYS_execve), SECCOMP_RET_KILL_PROCESS},
#endif
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports all wrong verdicts by name.
  for (const Case& c : cases) EXPECT_EQ(RunFilter(*bpf, c.call), c.want) << c.what;
}

}  // namespace
}  // namespace yorv
