#include "support/dir_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "support/fs.h"
#include "support/paths.h"

namespace yorv {
namespace {

// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

bool TrustedOwner(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

// A link is only as safe as the directory it stands in: where another user
// may write, a link root owns can still be put there (a hard link to one,
// where protected_hardlinks is off). The rule OpenSSH applies to its paths.
bool OnlyTrustedMayWrite(const struct stat& dir) { return TrustedOwner(dir.st_uid) && (dir.st_mode & 022) == 0; }

struct Walk {
  bool create = false;
  int links = 0;
};

Result<UniqueFd> OpenStart(bool absolute) {
  int fd = ::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", absolute ? "/" : ".", errno));
  return UniqueFd(fd);
}

// Walks `path` from `cur`, one component at a time; returns an O_PATH
// descriptor of the directory reached.
Result<UniqueFd> WalkFrom(UniqueFd cur, const std::string& path, Walk& w) {
  const char* op = w.create ? "mkdir" : "open";
  size_t pos = 0;
  while (pos < path.size()) {
    if (path[pos] == '/') {
      ++pos;
      continue;
    }
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(pos, end - pos);
    const std::string shown = path.substr(0, end);
    pos = end;
    if (name == ".") continue;

    int fd = ::openat(cur.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && w.create) {
      if (::mkdirat(cur.Get(), name.c_str(), 0755) != 0 && errno != EEXIST) return Fail(SysError(op, shown, errno));
      fd = ::openat(cur.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return Fail(SysError(op, shown, errno));
    UniqueFd next(fd);
    struct stat st;
    if (::fstat(next.Get(), &st) != 0) return Fail(SysError("stat", shown, errno));
    if (S_ISDIR(st.st_mode)) {
      cur = std::move(next);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) return Fail(SysError(op, shown, ENOTDIR));
    // The owner is read from the very link that is then read, so a link
    // swapped in between cannot pass as the one checked.
    if (!TrustedOwner(st.st_uid)) {
      return Fail(Error::New(std::string(op) + " " + shown + ": a symbolic link owned by uid " +
                             std::to_string(st.st_uid) + " is not followed"));
    }
    struct stat holder;
    if (::fstat(cur.Get(), &holder) != 0) return Fail(SysError("stat", ParentDir(shown), errno));
    if (!OnlyTrustedMayWrite(holder)) {
      return Fail(Error::New(std::string(op) + " " + shown +
                             ": a symbolic link in a directory that others may write is not followed"));
    }
    if (++w.links > kMaxLinks) return Fail(SysError(op, shown, ELOOP));
    char target[PATH_MAX];
    ssize_t n = ::readlinkat(next.Get(), "", target, sizeof target);
    if (n < 0) return Fail(SysError("readlink", shown, errno));
    if (static_cast<size_t>(n) == sizeof target) return Fail(SysError("readlink", shown, ENAMETOOLONG));
    const std::string to(target, static_cast<size_t>(n));
    UniqueFd from;
    if (!to.empty() && to[0] == '/') {
      Result<UniqueFd> root = OpenStart(true);
      if (!root) return root;
      from = std::move(*root);
    } else {
      from = std::move(cur);  // relative to the directory that holds the link
    }
    Result<UniqueFd> reached = WalkFrom(std::move(from), to, w);
    if (!reached) return reached;
    cur = std::move(*reached);
  }
  return cur;
}

std::string LimitText(size_t limit) {
  if (limit >= (1u << 20) && limit % (1u << 20) == 0) return std::to_string(limit >> 20) + " MiB";
  return std::to_string(limit) + " bytes";
}

}  // namespace

Result<UniqueFd> OpenDir(const std::string& path, bool create) {
  if (path.empty()) return Fail(SysError(create ? "mkdir" : "open", path, ENOENT));
  Result<UniqueFd> start = OpenStart(path[0] == '/');
  if (!start) return start;
  Walk w{create};
  return WalkFrom(std::move(*start), path, w);
}

FileStamp StampOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

Result<OpenedFile> OpenFileAt(int dir_fd, const std::string& name, const std::string& shown) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return Fail(SysError("open", shown, EINVAL));
  }
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return Fail(Error::New("open " + shown + ": a symbolic link is not followed"));
    return Fail(SysError("open", shown, errno));
  }
  OpenedFile file{UniqueFd(fd)};
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(SysError("stat", shown, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error::New("open " + shown + ": not a regular file"));
  // Another name elsewhere may be a file its owner never put here (a hard
  // link where protected_hardlinks is off): only the directory's owner's
  // own files may have one.
  if (st.st_nlink > 1) {
    struct stat dir;
    if (::fstat(dir_fd, &dir) != 0) return Fail(SysError("stat", ParentDir(shown), errno));
    if (dir.st_uid != st.st_uid)
      return Fail(Error::New("open " + shown + ": has other names and another owner; not read"));
  }
  const FileStamp stamp = StampOf(st);
  file.size = stamp.size;
  file.mtime_ns = stamp.mtime_ns;
  return file;
}

Result<OpenedFile> OpenRegularFile(const std::string& path) {
  Result<UniqueFd> dir = OpenDir(ParentDir(path));
  if (!dir) return Fail(dir.error());
  return OpenFileAt(dir->Get(), BaseName(path), path);
}

Result<std::string> ReadOpened(const OpenedFile& file, const std::string& shown, size_t limit) {
  auto too_large = [&] { return Fail(Error::New("read " + shown + ": file is larger than " + LimitText(limit))); };
  if (file.size > limit) return too_large();
  // One byte more than the size is asked for: a read that stops short of it
  // is the end, so a settled file takes a single read.
  std::string data(static_cast<size_t>(file.size) + 1, '\0');
  size_t got = 0;
  for (;;) {
    if (got == data.size()) {
      if (got > limit) return too_large();
      data.resize(std::min(limit + 1, data.size() * 2 + 4096));  // the file grew
    }
    ssize_t n = ::read(file.fd.Get(), data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", shown, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (got == file.size && file.size > 0) break;
  }
  if (got > limit) return too_large();
  data.resize(got);
  return data;
}

}  // namespace yorv
