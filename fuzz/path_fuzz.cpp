// Any bytes as a path: cleaning is idempotent and leaves no empty, "." or
// removable ".." element and no trailing "/"; parent, base name and
// extension agree with it. A NUL byte, if any, splits the input into the two
// parts of a join.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/paths.h"

namespace {

[[noreturn]] void Fault(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void CheckClean(std::string_view p) {
  const std::string c = yorv::CleanPath(p);
  if (c.empty()) Fault("empty result", p);
  if (yorv::CleanPath(c) != c) Fault("not idempotent", c);
  const bool rooted = !p.empty() && p.front() == '/';
  if ((c.front() == '/') != rooted) Fault("root changed", c);
  if (c == "/" || c == ".") return;
  if (c.back() == '/') Fault("trailing slash", c);
  bool past_dotdots = false;
  size_t i = rooted ? 1 : 0;
  // The bound includes c.size() so that an empty last element would still be looked at. For
  // ../a/b, i takes 0, 3 and 5, then 7 ends the loop.
  while (i <= c.size()) {
    size_t j = c.find('/', i);
    if (j == std::string::npos) j = c.size();
    const std::string_view e = std::string_view(c).substr(i, j - i);
    if (e.empty() || e == ".") Fault("empty or dot element", c);
    if (e == "..") {
      // A .. may only lead a relative path, as in ../../a; after a name, as in a/../b, it could
      // have been cancelled, and at the root there is nothing above.
      if (rooted || past_dotdots) Fault("removable ..", c);
    } else {
      past_dotdots = true;
    }
    i = j + 1;
  }
}

void CheckParts(std::string_view p) {
  const std::string parent = yorv::ParentDir(p);
  const std::string base = yorv::BaseName(p);
  const std::string ext = yorv::Extension(p);
  if (yorv::CleanPath(parent) != parent) Fault("parent not clean", parent);
  if (base.empty() || (base != "/" && base.find('/') != std::string::npos)) Fault("bad base name", base);
  if (!ext.empty()) {
    if (ext.front() != '.' || ext.find('/') != std::string::npos || !p.ends_with(ext)) Fault("bad extension", ext);
    // Searching from 1 skips the leading dot, so .gz passes and .tar.gz is a fault.
    if (ext.find('.', 1) != std::string::npos) Fault("extension not from the last dot", ext);
  }
  // Only in a path that does not end in a slash is the last element also the end of the text,
  // which both checks below rely on.
  if (!p.empty() && p.back() != '/') {
    if (!base.ends_with(ext)) Fault("extension not of the base name", ext);
    if (yorv::JoinPath({parent, base}) != yorv::CleanPath(p)) Fault("parent + base differs", p);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  CheckClean(in);
  CheckParts(in);
  const size_t nul = in.find('\0');
  if (nul != std::string_view::npos) {
    const std::string_view a = in.substr(0, nul), b = in.substr(nul + 1);
    const std::string joined = yorv::JoinPath({a, b});
    // Stays empty when both parts are empty, so the join must too, although CleanPath may not
    // return an empty string. With one part empty no slash is added, since an empty a and a b of x
    // would turn into the rooted /x.
    std::string want;
    if (!a.empty() && !b.empty()) {
      want = yorv::CleanPath(std::string(a) + "/" + std::string(b));
    } else if (!a.empty() || !b.empty()) {
      want = yorv::CleanPath(a.empty() ? b : a);
    }
    if (joined != want) Fault("join differs", joined);
  }
  return 0;
}
