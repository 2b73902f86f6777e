// The kernel's Landlock interface, written out here because Debian 12's
// headers stop at ABI 2 while the kernels it runs on go further. Values and
// layouts are the kernel's stable user-space ABI (include/uapi/linux/
// landlock.h, Documentation/userspace-api/landlock.rst); the names are ours,
// so a newer <linux/landlock.h> cannot clash with them.
#pragma once

#include <sys/syscall.h>

#include <cstdint>

namespace yorv::landlock {

// The same numbers on every architecture (the generic table).
inline constexpr long kSysCreateRuleset = 444;
inline constexpr long kSysAddRule = 445;
inline constexpr long kSysRestrictSelf = 446;

// landlock_create_ruleset(NULL, 0, kCreateRulesetVersion) returns the ABI.
inline constexpr uint32_t kCreateRulesetVersion = 1u << 0;

// Grows with the ABI: handled_access_net since 4, scoped since 6. A kernel
// takes a longer structure as long as the fields it does not know are zero.
struct RulesetAttr {
  uint64_t handled_access_fs = 0;
  uint64_t handled_access_net = 0;
  uint64_t scoped = 0;
};

inline constexpr int kRulePathBeneath = 1;
inline constexpr int kRuleNetPort = 2;  // ABI 4

struct __attribute__((packed)) PathBeneathAttr {
  uint64_t allowed_access = 0;
  int32_t parent_fd = -1;
};

struct NetPortAttr {
  uint64_t allowed_access = 0;
  uint64_t port = 0;  // host byte order
};

// File system rights.
inline constexpr uint64_t kFsExecute = 1ull << 0;
inline constexpr uint64_t kFsWriteFile = 1ull << 1;
inline constexpr uint64_t kFsReadFile = 1ull << 2;
inline constexpr uint64_t kFsReadDir = 1ull << 3;
inline constexpr uint64_t kFsRemoveDir = 1ull << 4;
inline constexpr uint64_t kFsRemoveFile = 1ull << 5;
inline constexpr uint64_t kFsMakeChar = 1ull << 6;
inline constexpr uint64_t kFsMakeDir = 1ull << 7;
inline constexpr uint64_t kFsMakeReg = 1ull << 8;
inline constexpr uint64_t kFsMakeSock = 1ull << 9;
inline constexpr uint64_t kFsMakeFifo = 1ull << 10;
inline constexpr uint64_t kFsMakeBlock = 1ull << 11;
inline constexpr uint64_t kFsMakeSym = 1ull << 12;
inline constexpr uint64_t kFsRefer = 1ull << 13;     // ABI 2
inline constexpr uint64_t kFsTruncate = 1ull << 14;  // ABI 3
inline constexpr uint64_t kFsIoctlDev = 1ull << 15;  // ABI 5

// The rights a rule on a file (not a directory) may carry.
inline constexpr uint64_t kFsFileRights = kFsExecute | kFsWriteFile | kFsReadFile | kFsTruncate | kFsIoctlDev;

// Network rights, ABI 4.
inline constexpr uint64_t kNetBindTcp = 1ull << 0;
inline constexpr uint64_t kNetConnectTcp = 1ull << 1;

// Scopes, ABI 6: no connecting to abstract UNIX sockets, and no signals to
// processes, outside the domain.
inline constexpr uint64_t kScopeAbstractUnixSocket = 1ull << 0;
inline constexpr uint64_t kScopeSignal = 1ull << 1;

// The file system rights a kernel of `abi` knows (0: none).
constexpr uint64_t FsRightsOfAbi(int abi) {
  if (abi < 1) return 0;
  uint64_t rights = (kFsMakeSym << 1) - 1;  // ABI 1: execute to make_sym
  if (abi >= 2) rights |= kFsRefer;
  if (abi >= 3) rights |= kFsTruncate;
  if (abi >= 5) rights |= kFsIoctlDev;
  return rights;
}

constexpr uint64_t NetRightsOfAbi(int abi) { return abi >= 4 ? kNetBindTcp | kNetConnectTcp : 0; }

constexpr uint64_t ScopesOfAbi(int abi) { return abi >= 6 ? kScopeAbstractUnixSocket | kScopeSignal : 0; }

}  // namespace yorv::landlock
