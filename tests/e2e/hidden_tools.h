// A PATH on which some programs are really missing: the system's own copies
// (a real systemctl, say) must not stand in for a removed stand-in.
#pragma once

#include <filesystem>
#include <set>
#include <string>

#include "sandbox.h"

namespace yorv::e2e {

// Removes the stand-ins for `hidden` and returns a PATH of the stand-in
// directory and one directory of links to every other program of the
// system directories. Use as RunOptions::path_override.
inline std::string PathWithout(Sandbox& sb, const std::set<std::string>& hidden) {
  namespace fs = std::filesystem;
  for (const std::string& name : hidden) sb.RemoveStub(name);
  const std::string dir = sb.DataDir() + "/path-without";
  fs::create_directories(dir);
  for (const char* sys : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(sys, ec)) {
      const std::string name = e.path().filename().string();
      if (hidden.contains(name)) continue;
      fs::create_symlink(e.path(), dir + "/" + name, ec);  // first directory wins, as on PATH
    }
  }
  return sb.StubDir() + ":" + dir;
}

}  // namespace yorv::e2e
