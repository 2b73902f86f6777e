#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "support/fs.h"
#include "support/paths.h"
#include "upload/internal/road.h"

namespace yorv {
namespace {

constexpr size_t kPiece = 256 << 10;

// Room for the file system's own blocks (extent tree, indirect blocks)
// beside the data: a copy that fits only without them is refused too.
uint64_t Overhead(uint64_t data, uint64_t block_size) { return data / 256 + 64 * block_size; }

// The stretches of `fd` below `size` that hold data, holes left out. A file
// system that cannot tell gives the whole file.
std::vector<std::pair<off_t, off_t>> DataRanges(int fd, off_t size) {
  std::vector<std::pair<off_t, off_t>> ranges;
  for (off_t pos = 0; pos < size;) {
    off_t data = ::lseek(fd, pos, SEEK_DATA);
    if (data < 0) {
      if (errno != ENXIO) ranges.emplace_back(pos, size);  // ENXIO: only a hole is left
      break;
    }
    if (data >= size) break;
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0 || hole > size) hole = size;
    ranges.emplace_back(data, hole);
    pos = hole;
  }
  return ranges;
}

// Bytes ordinary users may still take where `fd` lives; root's reserve is
// not theirs, and not the copy's either.
Result<uint64_t> FreeToUsers(int fd, const std::string& shown) {
  struct statvfs vfs;
  if (::fstatvfs(fd, &vfs) != 0) return Fail(SysError("statvfs", shown, errno));
  return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

Error NoRoom(const std::string& dst_shown, uint64_t needed, uint64_t free) {
  return Error::New("copy to " + dst_shown + ": " + std::to_string(needed) +
                    " bytes do not fit in the space left to ordinary users (" + std::to_string(free) +
                    " bytes); the space reserved for root is not used");
}

}  // namespace

Error CopyFile(const OpenedFile& src, const std::string& src_shown, int dir_fd, const std::string& name,
               const std::string& dst_shown, const std::function<Error()>& stop) {
  const int in = src.fd.Get();
  struct stat from;
  if (::fstat(in, &from) != 0) return SysError("stat", src_shown, errno);
  // The bits of the source (never set-id, sticky or execute), narrowed by
  // those of a regular file the copy replaces. What is there is looked at,
  // never followed: a link there lends nothing.
  mode_t mode = from.st_mode & 0666;
  struct stat existing;
  if (::fstatat(dir_fd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(existing.st_mode)) {
    mode &= existing.st_mode;
  }

  // Holes stay holes: a sparse file costs the copy no more than it cost
  // its owner.
  const std::vector<std::pair<off_t, off_t>> ranges = DataRanges(in, from.st_size);
  uint64_t data = 0;
  for (const auto& [begin, end] : ranges) data += static_cast<uint64_t>(end - begin);
  struct statvfs dir_vfs;
  if (::fstatvfs(dir_fd, &dir_vfs) != 0) return SysError("statvfs", ParentDir(dst_shown), errno);
  const uint64_t free_at_start = static_cast<uint64_t>(dir_vfs.f_bavail) * dir_vfs.f_frsize;
  if (data + Overhead(data, dir_vfs.f_frsize) > free_at_start) return NoRoom(dst_shown, data, free_at_start);

  const std::string tmp_name = "." + name + ".tmp-" + RandomHex(6);
  const std::string tmp_shown = JoinPath({ParentDir(dst_shown), tmp_name});
  // Root's and unreadable to others until it is whole and has its owner.
  UniqueFd out(::openat(dir_fd, tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return SysError("open", tmp_shown, errno);
  bool handed_over = false;
  auto fail = [&](Error err) {
    // Given back to root first: in a sticky directory only its owner may
    // remove it.
    if (handed_over) (void)!::fchown(out.Get(), 0, 0);
    ::unlinkat(dir_fd, tmp_name.c_str(), 0);
    return err;
  };

  std::vector<char> buf(kPiece);
  off_t length = from.st_size;
  for (const auto& [begin, end] : ranges) {
    for (off_t pos = begin; pos < end;) {
      if (stop) {
        if (Error why = stop()) return fail(Error::Wrap("copy to " + dst_shown, why));
      }
      const size_t want = static_cast<size_t>(std::min<off_t>(end - pos, kPiece));
      ssize_t n = ::pread(in, buf.data(), want, pos);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(SysError("read", src_shown, errno));
      }
      if (n == 0) {  // the file was cut meanwhile: the copy ends where it does
        length = pos;
        break;
      }
      Result<uint64_t> free = FreeToUsers(out.Get(), tmp_shown);
      if (!free) return fail(free.error());
      const auto piece = static_cast<uint64_t>(n);
      if (piece + Overhead(piece, dir_vfs.f_frsize) > *free) return fail(NoRoom(dst_shown, data, *free));
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::pwrite(out.Get(), buf.data() + off, static_cast<size_t>(n - off), pos + off);
        if (w < 0) {
          if (errno == EINTR) continue;
          return fail(SysError("write", tmp_shown, errno));
        }
        off += w;
      }
      pos += n;
    }
    if (length != from.st_size) break;
  }
  // The length, a trailing hole included.
  if (::ftruncate(out.Get(), length) != 0) return fail(SysError("truncate", tmp_shown, errno));
  // The bits while root still owns it (no CAP_FOWNER needed), then the
  // source's owner and group: whoever could read the file reads the copy,
  // no one else.
  if (::fchmod(out.Get(), mode) != 0) return fail(SysError("chmod", tmp_shown, errno));
  if (::fchown(out.Get(), from.st_uid, from.st_gid) != 0) return fail(SysError("chown", tmp_shown, errno));
  handed_over = true;
  // A copy is only good once it is on disk: flush and close errors count.
  if (::fsync(out.Get()) != 0) return fail(SysError("sync", tmp_shown, errno));
  if (::renameat(dir_fd, tmp_name.c_str(), dir_fd, name.c_str()) != 0)
    return fail(SysError("rename", dst_shown, errno));
  if (::close(out.Release()) != 0) return SysError("close", dst_shown, errno);
  return {};
}

}  // namespace yorv
