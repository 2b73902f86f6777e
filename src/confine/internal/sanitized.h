// AddressSanitizer builds check for leaks at exit: LeakSanitizer stops the
// threads with ptrace, from a helper that is not one of them (the daemon
// is not dumpable, so that takes CAP_SYS_PTRACE), and lists them in /proc.
// In those builds, and only there, the confinement lets that through.
#pragma once

namespace yorv {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kLeakCheckedBuild = true;
#else
inline constexpr bool kLeakCheckedBuild = false;
#endif

}  // namespace yorv
