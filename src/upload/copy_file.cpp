#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/fs.h"
#include "support/paths.h"
#include "upload/uploader.h"

namespace yorv {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Error CopyFile(const std::string& src, const std::string& dst) {
  Fd in;
  in.fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) return SysError("open", src, errno);

  struct stat existing;
  const bool had_dst = ::stat(dst.c_str(), &existing) == 0;
  const std::string tmp = JoinPath({ParentDir(dst), "." + BaseName(dst) + ".tmp-" + RandomHex(6)});
  Fd out;
  out.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out.fd < 0) return SysError("open", tmp, errno);
  auto fail = [&](Error err) {
    ::unlink(tmp.c_str());
    return err;
  };
  if (had_dst && ::fchmod(out.fd, existing.st_mode & 07777) != 0) return fail(SysError("chmod", tmp, errno));

  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(SysError("read", src, errno));
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.fd, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(SysError("write", tmp, errno));
      }
      off += w;
    }
  }
  // A copy is only good once it is on disk: flush and close errors count.
  if (::fsync(out.fd) != 0) return fail(SysError("sync", tmp, errno));
  int rc = ::close(out.fd);
  out.fd = -1;
  if (rc != 0) return fail(SysError("close", tmp, errno));
  if (::rename(tmp.c_str(), dst.c_str()) != 0) return fail(SysError("rename", dst, errno));
  return {};
}

}  // namespace yorv
