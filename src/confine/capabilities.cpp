/*
 * Reduces the calling thread's privileges through prctl and libcap. KeepOnlyCapabilities takes one
 * snapshot of the current sets, trims the bounding set, clears the ambient set, then builds a new
 * state from the snapshot and installs it. A failure returns at once and leaves the steps already
 * taken in force.
 */
#include "confine/internal/capabilities.h"

#include <sys/capability.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <type_traits>

#include "support/fs.h"

namespace yorv {
namespace {

struct CapFree {
  void operator()(void* p) const { cap_free(p); }
};
using CapPtr = std::unique_ptr<std::remove_pointer_t<cap_t>, CapFree>;

// A failed lookup, as for a number libcap does not know, counts as not held.
bool Has(cap_t caps, cap_value_t cap, cap_flag_t set) {
  cap_flag_value_t v = CAP_CLEAR;
  return cap_get_flag(caps, cap, set, &v) == 0 && v == CAP_SET;
}

// The default argument reads errno at the call, before building the message can change it.
Error CapError(const char* op, int err = errno) { return Error::New(std::string(op) + ": " + ErrnoText(err)); }

}  // namespace

Error SetNoNewPrivs() {
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return CapError("prctl(PR_SET_NO_NEW_PRIVS)");
  return {};
}

Result<CapabilityOutcome> KeepOnlyCapabilities(std::span<const int> keep) {
  CapPtr now(cap_get_proc());
  if (!now) return Fail(CapError("cap_get_proc"));
  auto kept = [&](cap_value_t cap) { return std::find(keep.begin(), keep.end(), cap) != keep.end(); };

  CapabilityOutcome out;
  out.bounding_reduced = Has(now.get(), CAP_SETPCAP, CAP_EFFECTIVE);
  if (out.bounding_reduced) {
    for (cap_value_t cap = 0; cap < cap_max_bits(); ++cap) {
      // cap_get_bound gives 0 for a capability already dropped and -1 for an unknown one; both are
      // skipped.
      if (kept(cap) || cap_get_bound(cap) != 1) continue;
      if (cap_drop_bound(cap) != 0) return Fail(CapError("cap_drop_bound"));
    }
  }
  // Kernels before 4.3 have no ambient set.
  if (cap_reset_ambient() != 0 && errno != EINVAL) return Fail(CapError("cap_reset_ambient"));

  CapPtr next(cap_init());  // every set empty
  if (!next) return Fail(CapError("cap_init"));
  for (int cap : keep) {
    // Raising a capability outside the permitted set would make cap_set_proc fail.
    if (!Has(now.get(), cap, CAP_PERMITTED)) continue;
    const cap_value_t one[] = {cap};
    if (cap_set_flag(next.get(), CAP_PERMITTED, 1, one, CAP_SET) != 0 ||
        cap_set_flag(next.get(), CAP_EFFECTIVE, 1, one, CAP_SET) != 0) {
      return Fail(CapError("cap_set_flag"));
    }
  }
  if (cap_set_proc(next.get()) != 0) return Fail(CapError("cap_set_proc"));
  char* text = cap_to_text(next.get(), nullptr);
  out.kept = text != nullptr ? text : "?";
  cap_free(text);
  return out;
}

}  // namespace yorv
