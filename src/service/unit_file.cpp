#include "service/internal/unit_file.h"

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
         "ExecStart=" +
         program +
         " daemon\n"
         "Restart=always\n"
         "User=root\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

namespace {

// Replaces `name` in `dir` with `text`: a new file renamed over it, so a
// link there (a masked unit's link to /dev/null, a link to some other
// file) gives way instead of receiving it. Errors name `shown`, which is
// what the operator knows.
Error ReplaceFileAt(int dir, const std::string& name, const std::string& shown, const std::string& text) {
  struct stat old;
  const bool keep_mode = ::fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
  const std::string tmp = "." + name + ".tmp-" + RandomHex(6);
  UniqueFd fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return SysError("open", shown, errno);
  auto fail = [&](std::string_view op, int err) {
    fd.Reset();
    ::unlinkat(dir, tmp.c_str(), 0);
    return SysError(op, shown, err);
  };
  if (keep_mode && ::fchmod(fd.Get(), old.st_mode & 07777) != 0) return fail("chmod", errno);
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd.Get(), text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd.Get()) != 0) return fail("sync", errno);
  if (::close(fd.Release()) != 0) return fail("close", errno);
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) return fail("rename", errno);
  return {};
}

}  // namespace

Error WriteUnitFile(const std::string& path, const std::string& text) {
  UniqueFd dir(::open(ParentDir(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return SysError("open", path, errno);
  return ReplaceFileAt(dir.Get(), BaseName(path), path, text);
}

Error WriteDropInFile(const std::string& path, const std::string& text) {
  const std::string dir_path = ParentDir(path);
  // mkdir never follows a link at its path; the open after it does not either.
  if (::mkdir(dir_path.c_str(), 0755) != 0 && errno != EEXIST) return SysError("mkdir", dir_path, errno);
  UniqueFd dir(::open(dir_path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return SysError("open", dir_path, errno);
  return ReplaceFileAt(dir.Get(), BaseName(path), path, text);
}

void RemoveDropInFile(const std::string& path) {
  const std::string dir_path = ParentDir(path);
  UniqueFd dir(::open(dir_path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return;
  (void)::unlinkat(dir.Get(), BaseName(path).c_str(), 0);
  (void)::rmdir(dir_path.c_str());  // fails while other drop-ins are there
}

}  // namespace yorv
