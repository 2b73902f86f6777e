#include "journal/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/crc.hpp>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "support/fs.h"
#include "support/paths.h"

namespace yorv {
namespace {

constexpr char kFileName[] = "finished";

uint32_t Crc32(std::string_view s) {
  boost::crc_32_type crc;
  crc.process_bytes(s.data(), s.size());
  return crc.checksum();
}

void AppendEscaped(std::string& out, std::string_view path) {
  for (char c : path) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
}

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
      case '\\': out += '\\'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      default: return std::nullopt;
    }
  }
  return out;
}

template <class T>
bool ParseNumber(std::string_view s, T& v, int base = 10) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  return ec == std::errc() && end == s.data() + s.size();
}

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

Result<FileStamp> StampAt(int dirfd, const std::string& name) {
  struct stat st;
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(SysError("stat", name, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error::New(name + " is not a regular file"));
  return FileStamp{static_cast<uint64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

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

Result<std::unique_ptr<Journal>> Journal::Open(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    if (errno != ENOENT) return Fail(SysError("mkdir", dir, errno));
    if (Error err = EnsureDir(ParentDir(dir))) return Fail(err);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(SysError("mkdir", dir, errno));
  }
  const std::string path = JoinPath({dir, kFileName});
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(SysError("stat", path, errno));
    return std::unique_ptr<Journal>(new Journal(path, false, 0));
  }
  Result<std::string> content = ReadFile(path);
  if (!content) return Fail(content.error());
  std::unordered_map<std::string, FileStamp> entries;
  size_t damaged = 0;
  size_t pos = 0;
  const std::string_view text = *content;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {  // torn: never completed
      ++damaged;
      break;
    }
    if (auto rec = ParseJournalLine(text.substr(pos, nl - pos))) {
      entries[std::move(rec->first)] = rec->second;
    } else {
      ++damaged;
    }
    pos = nl + 1;
  }
  std::unique_ptr<Journal> j(new Journal(path, true, damaged));
  j->entries_ = std::move(entries);
  if (Error err = j->OpenForAppend(pos)) return Fail(err);
  return j;
}

// Opens the file (creating it) and cuts anything after `end`, a torn record.
Error Journal::OpenForAppend(uint64_t end) {
  UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return SysError("open", path_, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return SysError("stat", path_, errno);
  if (static_cast<uint64_t>(st.st_size) > end && ::ftruncate(fd.get(), static_cast<off_t>(end)) != 0) {
    return SysError("truncate", path_, errno);
  }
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

void Journal::Remember(const std::string& path, const FileStamp& stamp) {
  std::lock_guard lock(mu_);
  entries_[path] = stamp;
}

Error Journal::Compact(const std::function<bool(const std::string& path)>& keep) {
  std::lock_guard lock(mu_);
  std::string text;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (!keep(it->first)) {
      it = entries_.erase(it);
      continue;
    }
    text += JournalLine(it->first, it->second);
    ++it;
  }
  if (Error err = WriteFileAtomic(path_, text, 0600)) return err;
  return OpenForAppend(text.size());
}

Error Journal::Append(const std::vector<std::pair<std::string, FileStamp>>& records) {
  std::string text;
  std::lock_guard lock(mu_);
  for (const auto& [path, stamp] : records) {
    text += JournalLine(path, stamp);
    entries_[path] = stamp;
  }
  if (!fd_) {
    if (Error err = OpenForAppend(0)) return err;
  }
  Error err = WriteAllAt(fd_.get(), text, end_, path_);
  if (!err && ::fdatasync(fd_.get()) != 0) err = SysError("sync", path_, errno);
  if (err) {
    // A part of a record would join the next one: cut it off.
    (void)::ftruncate(fd_.get(), static_cast<off_t>(end_));
    return err;
  }
  end_ += text.size();
  return {};
}

}  // namespace yorv
