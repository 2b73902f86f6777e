#include "service/unit_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "support/fs.h"
#include "support/paths.h"
#include "support/unique_fd.h"

namespace yorv {

std::string UnitText(const std::string& program) {
  return "[Unit]\n"
         "Description=yorv-connect File Listener\n"
         "After=network.target\n"
         "\n"
         "[Service]\n"
         "ExecStart=" + program + " daemon\n"
         "Restart=always\n"
         "User=root\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

// The unit path is replaced, never written through: a link there (a masked
// unit's link to /dev/null, a link to some other file) gives way to the unit
// instead of receiving it. Errors name the unit path, which is what the
// operator knows.
Error WriteUnitFile(const std::string& path, const std::string& text) {
  struct stat old;
  const bool keep_mode = ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  const std::string tmp = JoinPath({ParentDir(path), "." + BaseName(path) + ".tmp-" + RandomHex(6)});
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return SysError("open", path, errno);
  auto fail = [&](std::string_view op, int err) {
    fd.Reset();
    ::unlink(tmp.c_str());
    return SysError(op, path, err);
  };
  if (keep_mode && ::fchmod(fd.get(), old.st_mode & 07777) != 0) return fail("chmod", errno);
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  if (::close(fd.Release()) != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  return {};
}

}  // namespace yorv
