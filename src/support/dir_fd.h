// Opening directories and files that an ordinary user owns, as root,
// without being led elsewhere by a symbolic link the user planted. Errors
// read "<op> <path>: <reason>" as in fs.h.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "support/error.h"
#include "support/unique_fd.h"

namespace yorv {

// Opens the directory `path` one component at a time (relative paths from
// the working directory). A symbolic link on the way is followed only when
// root or this process's own user owns it and it stands in a directory that
// no one else may write, such as /var/run -> /run; any other link is
// refused. With `create`, missing components are made with mkdirat, mode
// 0755 less the umask. The result is an O_PATH descriptor, which needs
// only search permission: for *at calls, fstat and fstatvfs; whoever lists
// the directory opens "." through it for reading.
Result<UniqueFd> OpenDir(const std::string& path, bool create = false);

// A regular file's size and modification time: a file whose stamp has not
// changed is taken to hold what it held.
struct FileStamp {
  uint64_t size = 0;
  int64_t mtime_ns = 0;  // since the epoch
  bool operator==(const FileStamp&) const = default;
};

FileStamp StampOf(const struct stat& st);

struct OpenedFile {
  UniqueFd fd;
  uint64_t size = 0;     // at the open
  int64_t mtime_ns = 0;  // at the open
  FileStamp Stamp() const { return {size, mtime_ns}; }
};

// Opens `name`, a single path component, in the directory `dir_fd` for
// reading: never through a symbolic link, never blocking (a FIFO is not
// waited for), and only when it is a regular file. A file with more than
// one link is opened only when the directory's owner owns it. `shown`
// names the file in errors.
Result<OpenedFile> OpenFileAt(int dir_fd, const std::string& name, const std::string& shown);

// OpenDir on the parent of `path`, then OpenFileAt on its base name.
Result<OpenedFile> OpenRegularFile(const std::string& path);

// Reads the rest of `file` into memory. More than `limit` bytes is an error
// ("read <shown>: larger than <limit> bytes"), found without holding more
// than `limit` + 1 bytes whatever the file claims or holds.
Result<std::string> ReadOpened(const OpenedFile& file, const std::string& shown, size_t limit);

}  // namespace yorv
