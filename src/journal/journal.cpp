/*
 * Keeps a map from path to file stamp in memory, backed by a text file of checksummed lines in a
 * private directory. Open checks the directory, loads the lines and cuts a torn tail; Append
 * updates the map and writes synced lines at end_; Compact writes the entries to a second file and
 * renames it over the first. io_mu_ admits one writer at a time, while mu_ guards the map and is
 * not held during file writes. Where both are needed, io_mu_ is taken first.
 */
#include "journal/journal.h"
#include "journal/internal/journal_line.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/crc.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>

#include "support/fs.h"
#include "support/paths.h"

namespace yorv {
namespace {

constexpr char kFileName[] = "finished";
// A leftover of this name from an interrupted Compact is not read by Open; the next Compact
// truncates it.
constexpr char kTempName[] = "finished.tmp";
// The longest line a record can make: a path of PATH_MAX and a name of
// NAME_MAX, every byte escaped, and the three numbers.
constexpr size_t kMaxLineBytes = 2 * (PATH_MAX + NAME_MAX + 1) + 64;
// Below this many entries the file may hold twice as many lines before it
// is compacted: a few rewrites a day at most for a quiet directory.
constexpr size_t kSmallJournal = 128;

uint32_t Crc32(std::string_view s) {
  boost::crc_32_type crc;
  crc.process_bytes(s.data(), s.size());
  return crc.checksum();
}

// After this the path holds no raw tab or line feed, so a tab can end a field and a line feed a
// record.
void AppendEscaped(std::string& out, std::string_view path) {
  for (char c : path) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
}

// The inverse of AppendEscaped. A backslash at the very end, or one before an unknown letter,
// makes the whole text invalid.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (++i == s.size()) return std::nullopt;
    switch (s[i]) {
      case '\\':
        out += '\\';
        break;
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      default:
        return std::nullopt;
    }
  }
  return out;
}

// The whole text must be one number that fits T: "12x" fails because parsing stops at the x, and
// so does an empty or out-of-range text.
template <class T>
bool ParseNumber(std::string_view s, T& v, int base = 10) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  return ec == std::errc() && end == s.data() + s.size();
}

// pwrite may take less than it is given, so the loop goes on from `done`. Offsets are explicit,
// and the descriptor's own position plays no part.
Error WriteAllAt(int fd, std::string_view data, uint64_t offset, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path, errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

// A symbolic link is not followed: it is reported as not a regular file, instead of getting its
// target's stamp.
Result<FileStamp> StampAt(int dirfd, const std::string& name) {
  struct stat st;
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(SysError("stat", name, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error::New(name + " is not a regular file"));
  return StampOf(st);
}

// The checksum covers the escaped path, the size and the time with the tabs between them, but not
// the tab before the checksum itself. Size 10 and time 100 for /a give "/a", "10", "100" and eight
// hex digits, separated by tabs.
std::string JournalLine(std::string_view path, const FileStamp& stamp) {
  std::string line;
  line.reserve(path.size() + 48);
  AppendEscaped(line, path);
  line += '\t';
  line += std::to_string(stamp.size);
  line += '\t';
  line += std::to_string(stamp.mtime_ns);
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08x", Crc32(line));
  line += '\t';
  line += crc;
  line += '\n';
  return line;
}

// Takes the fields from the right: checksum, time, size, and what remains is the path. The
// checksum is compared before the other fields are parsed, and an empty path is refused.
std::optional<std::pair<std::string, FileStamp>> ParseJournalLine(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  const size_t crc_tab = line.rfind('\t');
  if (crc_tab == std::string_view::npos) return std::nullopt;
  uint32_t crc = 0;
  const std::string_view crc_text = line.substr(crc_tab + 1);
  if (crc_text.size() != 8 || !ParseNumber(crc_text, crc, 16) || Crc32(line.substr(0, crc_tab)) != crc) {
    return std::nullopt;
  }
  const std::string_view body = line.substr(0, crc_tab);
  const size_t t2 = body.rfind('\t');
  if (t2 == std::string_view::npos) return std::nullopt;
  // With t2 at 0, t2 - 1 would wrap around. The search then looks at position 0, finds the same
  // tab again, and the t1 >= t2 test below rejects the line.
  const size_t t1 = body.rfind('\t', t2 == 0 ? 0 : t2 - 1);
  if (t1 == std::string_view::npos || t1 >= t2) return std::nullopt;
  FileStamp stamp;
  if (!ParseNumber(body.substr(t1 + 1, t2 - t1 - 1), stamp.size) || !ParseNumber(body.substr(t2 + 1), stamp.mtime_ns)) {
    return std::nullopt;
  }
  std::optional<std::string> path = Unescape(body.substr(0, t1));
  if (!path || path->empty()) return std::nullopt;
  return std::make_pair(std::move(*path), stamp);
}

namespace {

// The directory as it must be: this process's own, a directory reached
// without a link, 0700. Returns it open.
Result<UniqueFd> OpenPrivateDir(const std::string& dir) {
  bool made = false;
  // Parents are made only when mkdir reports ENOENT. EEXIST is no failure, also when another
  // process makes the directory between the two attempts; the checks below then decide.
  if (::mkdir(dir.c_str(), 0700) == 0) {
    made = true;
  } else if (errno == ENOENT) {
    if (Error err = EnsureDir(ParentDir(dir))) return Fail(err);
    if (::mkdir(dir.c_str(), 0700) == 0) {
      made = true;
    } else if (errno != EEXIST) {
      return Fail(SysError("mkdir", dir, errno));
    }
  } else if (errno != EEXIST) {
    return Fail(SysError("mkdir", dir, errno));
  }
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return Fail(SysError("stat", dir, errno));
  // These two tests give the clearer messages; the open below refuses a link or a non-directory by
  // itself if the entry changes in between.
  if (S_ISLNK(st.st_mode)) return Fail(Error::New(dir + " is a symbolic link, not a directory"));
  if (!S_ISDIR(st.st_mode)) return Fail(Error::New(dir + " is not a directory"));
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Fail(SysError("open", dir, errno));
  // What was opened is what is checked.
  if (::fstat(fd.Get(), &st) != 0) return Fail(SysError("stat", dir, errno));
  // A umask can strip bits from the mode given to mkdir (0277 leaves 0500), and a parent's
  // set-group-ID bit can be inherited. A directory made here is corrected; one that was there
  // before is left alone and must pass the mode check as it is.
  if (made && (st.st_mode & 07777) != 0700 && ::fchmod(fd.Get(), 0700) == 0) st.st_mode = S_IFDIR | 0700;
  const uid_t self = ::geteuid();
  if (st.st_uid != self) {
    return Fail(Error::New(dir + " is owned by uid " + std::to_string(st.st_uid) + ", not " +
                           (self == 0 ? std::string("root") : "uid " + std::to_string(self))));
  }
  // The mask includes the set-ID and sticky bits, so 02700 is refused too.
  if ((st.st_mode & 07777) != 0700) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Fail(Error::New(dir + " has mode " + mode + ", not 0700"));
  }
  return fd;
}

}  // namespace

Result<std::unique_ptr<Journal>> Journal::Open(const std::string& dir) {
  Result<UniqueFd> dir_fd = OpenPrivateDir(dir);
  if (!dir_fd) return Fail(dir_fd.error());
  const std::string path = JoinPath({dir, kFileName});
  // Without O_NONBLOCK, opening a FIFO of this name would wait for a writer; Read then refuses it
  // as not a regular file.
  UniqueFd fd(::openat(dir_fd->Get(), kFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno != ENOENT) return Fail(SysError("open", path, errno));
    // No file is created here: the first Append or Compact does that.
    return std::unique_ptr<Journal>(new Journal(std::move(*dir_fd), path, false));
  }
  std::unique_ptr<Journal> j(new Journal(std::move(*dir_fd), path, true));
  if (Error err = j->Read(fd.Get())) return Fail(err);
  return j;
}

// Line by line through a small buffer: a line longer than any record is
// damaged and skipped to its end, so memory stays bounded whatever the file.
Error Journal::Read(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return SysError("stat", path_, errno);
  if (!S_ISREG(st.st_mode)) return Error::New(path_ + " is not a regular file");
  std::vector<char> buf(64 * 1024);
  std::string line;
  bool too_long = false;
  uint64_t offset = 0;  // of buf's first byte in the file
  uint64_t whole = 0;   // the end of the last line with its line feed
  size_t lines = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", path_, errno);
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, nl);
      if (!too_long) {
        if (line.size() + piece.size() > kMaxLineBytes) {
          too_long = true;
          // The swap gives up the line's memory at once, where clear() would normally keep its
          // capacity.
          std::string().swap(line);
        } else {
          line.append(piece);
        }
      }
      // The line goes on in the next read, and `line` keeps the part seen so far.
      if (nl == std::string_view::npos) break;
      if (auto rec = too_long ? std::nullopt : ParseJournalLine(line)) {
        // Lines are read in the order they were written, so the last one for a path wins.
        entries_[std::move(rec->first)] = rec->second;
      } else {
        ++damaged_;
      }
      // Damaged and superseded lines count as well: NeedsCompaction compares what the file holds
      // with what is still of use.
      ++lines;
      line.clear();
      too_long = false;
      // `nl` counts from the chunk's start, not the buffer's. With offset 65536, a chunk starting
      // 10 bytes into the buffer and nl 29, the line ends at 65536 + 10 + 29 + 1 = 65576.
      whole = offset + static_cast<uint64_t>(chunk.data() - buf.data()) + nl + 1;
      chunk.remove_prefix(nl + 1);
    }
    offset += static_cast<uint64_t>(n);
  }
  if (whole < offset) ++damaged_;  // torn: never completed
  lines_ = lines;
  return OpenForAppend(whole);
}

// Opens the file (creating it) and cuts anything after `end`, a torn record.
Error Journal::OpenForAppend(uint64_t end) {
  UniqueFd fd(::openat(dir_fd_.Get(), kFileName, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return SysError("open", path_, errno);
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return SysError("stat", path_, errno);
  if (static_cast<uint64_t>(st.st_size) > end && ::ftruncate(fd.Get(), static_cast<off_t>(end)) != 0) {
    return SysError("truncate", path_, errno);
  }
  // Set only after the cut has succeeded: if Append's call fails before this, fd_ stays unset and
  // the next Append tries again.
  fd_ = std::move(fd);
  end_ = end;
  return {};
}

std::optional<FileStamp> Journal::Find(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(path);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

bool Journal::Finished(const std::string& path, const FileStamp& stamp) const {
  std::optional<FileStamp> found = Find(path);
  return found && *found == stamp;
}

size_t Journal::Entries() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// With 10 entries the limit is 2 * 128 = 256 lines, so the 257th makes this true; with 1000
// entries it takes more than 2000.
bool Journal::NeedsCompaction() const { return lines_.load() > 2 * std::max(Entries(), kSmallJournal); }

// Changes the map alone; the file gets the entry through a later Compact, or an Append for the
// same path.
void Journal::Remember(const std::string& path, const FileStamp& stamp) {
  std::lock_guard lock(mu_);
  entries_[path] = stamp;
}

// The path's lines stay in the file, and Open would load them again, until a Compact rewrites it
// without them.
void Journal::Forget(const std::string& path) {
  std::lock_guard lock(mu_);
  entries_.erase(path);
}

// `keep` is called without mu_, so it may look entries up, but it must not call Append or Compact,
// which lock the io_mu_ held here. Entries it turns down leave the map piece by piece, and stay
// out of it even if a later write fails and the old file remains.
Error Journal::Compact(const std::function<bool(const std::string& path)>& keep) {
  std::lock_guard io(io_mu_);
  const std::string tmp_path = path_ + ".tmp";
  UniqueFd tmp(::openat(dir_fd_.Get(), kTempName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!tmp) return SysError("open", tmp_path, errno);
  // The caller passes errno as an argument, so it is read before unlinkat can change it.
  auto fail = [&](std::string_view op, int err) {
    ::unlinkat(dir_fd_.Get(), kTempName, 0);
    return SysError(op, tmp_path, err);
  };
  // openat applies its mode only to a file it creates, and through the umask; this sets it for a
  // leftover file as well.
  if (::fchmod(tmp.Get(), 0600) != 0) return fail("chmod", errno);
  // The entries in pieces, resumed after the last key seen: lookups and
  // forgets go on meanwhile, and only a piece is copied at a time.
  constexpr size_t kPiece = 512;
  std::vector<std::pair<std::string, FileStamp>> piece;
  std::vector<std::pair<std::string, FileStamp>> dropped;
  std::string text;
  std::string after;  // the last key of the previous piece
  uint64_t written = 0;
  size_t kept = 0;
  for (bool first = true;; first = false) {
    piece.clear();
    {
      std::lock_guard lock(mu_);
      // upper_bound finds the next key even when `after` itself has been erased meanwhile. 1200
      // entries come as 512, 512 and 176, and then an empty piece ends the loop.
      auto it = first ? entries_.begin() : entries_.upper_bound(after);
      for (; it != entries_.end() && piece.size() < kPiece; ++it) piece.emplace_back(it->first, it->second);
    }
    if (piece.empty()) break;
    after = piece.back().first;
    dropped.clear();
    for (auto& [path, stamp] : piece) {
      if (keep(path)) {
        text += JournalLine(path, stamp);
        ++kept;
      } else {
        dropped.emplace_back(std::move(path), stamp);
      }
    }
    if (!dropped.empty()) {
      std::lock_guard lock(mu_);
      for (const auto& [path, stamp] : dropped) {
        auto it = entries_.find(path);
        // The lock was released while `keep` ran, so an entry that has since been given another
        // stamp is not the one it judged, and stays.
        if (it != entries_.end() && it->second == stamp) entries_.erase(it);
      }
    }
    if (text.size() >= 64 * 1024) {
      if (Error err = WriteAllAt(tmp.Get(), text, written, tmp_path)) {
        ::unlinkat(dir_fd_.Get(), kTempName, 0);
        return err;
      }
      written += text.size();
      text.clear();
    }
  }
  if (Error err = WriteAllAt(tmp.Get(), text, written, tmp_path)) {
    ::unlinkat(dir_fd_.Get(), kTempName, 0);
    return err;
  }
  written += text.size();
  // The data has to be on disk before the rename, or a crash could leave the journal's name on an
  // incomplete file. Until the rename the old journal is untouched.
  if (::fdatasync(tmp.Get()) != 0) return fail("sync", errno);
  if (::renameat(dir_fd_.Get(), kTempName, dir_fd_.Get(), kFileName) != 0) return fail("rename", errno);
  (void)::fsync(dir_fd_.Get());
  // The temporary file is now the journal: appends go on at its end.
  fd_ = std::move(tmp);
  end_ = written;
  lines_ = kept;
  return {};
}

Error Journal::Append(const std::vector<std::pair<std::string, FileStamp>>& records) {
  std::string text;
  for (const auto& [path, stamp] : records) text += JournalLine(path, stamp);
  // Held from before the map changes until the lines are synced, so no Compact can replace fd_ or
  // move end_ in between.
  std::lock_guard io(io_mu_);
  {
    std::lock_guard lock(mu_);
    // Done before the write, so lookups find these records even when the write fails and an error
    // is returned.
    for (const auto& [path, stamp] : records) entries_[path] = stamp;
  }
  if (!fd_) {
    if (Error err = OpenForAppend(0)) return err;
  }
  Error err = WriteAllAt(fd_.Get(), text, end_, path_);
  if (!err && ::fdatasync(fd_.Get()) != 0) err = SysError("sync", path_, errno);
  if (err) {
    // A part of a record would join the next one: cut it off.
    (void)::ftruncate(fd_.Get(), static_cast<off_t>(end_));
    return err;
  }
  // end_ moves only after the sync. With end_ at 300 and 80 bytes of text, success makes it 380;
  // after a failure it is still 300, and the next Append writes there.
  end_ += text.size();
  lines_ += records.size();
  return {};
}

}  // namespace yorv
