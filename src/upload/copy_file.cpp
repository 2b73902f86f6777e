#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/fs.h"
#include "support/paths.h"
#include "upload/uploader.h"

namespace yorv {

Error CopyFile(const OpenedFile& src, const std::string& srcShown, int dirFd, const std::string& name,
               const std::string& dstShown) {
  // What is at the destination now is looked at, never followed: a user's
  // setuid file or link there must not lend its bits to root's copy.
  struct stat existing;
  const bool keepMode = ::fstatat(dirFd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISREG(existing.st_mode);
  const std::string tmpName = "." + name + ".tmp-" + RandomHex(6);
  const std::string tmpShown = JoinPath({ParentDir(dstShown), tmpName});
  UniqueFd out(::openat(dirFd, tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out) return SysError("open", tmpShown, errno);
  auto fail = [&](Error err) {
    ::unlinkat(dirFd, tmpName.c_str(), 0);
    return err;
  };
  if (keepMode && ::fchmod(out.get(), existing.st_mode & 0666) != 0) return fail(SysError("chmod", tmpShown, errno));

  char buf[65536];
  for (;;) {
    ssize_t n = ::read(src.fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(SysError("read", srcShown, errno));
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.get(), buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(SysError("write", tmpShown, errno));
      }
      off += w;
    }
  }
  // A copy is only good once it is on disk: flush and close errors count.
  if (::fsync(out.get()) != 0) return fail(SysError("sync", tmpShown, errno));
  if (::close(out.Release()) != 0) return fail(SysError("close", tmpShown, errno));
  if (::renameat(dirFd, tmpName.c_str(), dirFd, name.c_str()) != 0) return fail(SysError("rename", dstShown, errno));
  return {};
}

}  // namespace yorv
