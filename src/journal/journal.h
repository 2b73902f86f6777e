// The catch-up journal: which files have finished (uploaded, skipped as
// empty, or given up), each with the size and modification time it had when
// it was read. A file whose present size and time match its entry needs no
// sending; any other does.
//
// The file is one record per line, appended and flushed to disk
// (fdatasync) before the caller reports the file finished:
//
//   <path>\t<size>\t<mtime_ns>\t<crc>\n
//
// <path> is the file's full path with "\" written "\\", a tab "\t" and a
// line feed "\n"; <size> and <mtime_ns> (nanoseconds since the epoch) are
// decimal; <crc> is the CRC-32 of everything before its tab, as eight
// lower-case hex digits. A later record of a path replaces an earlier one.
// A line cut short by a crash or a full disk (no line feed, or a CRC that
// does not match), or longer than any record can be, is skipped when the
// file is read, and a torn tail is cut off before the next append. Compact
// rewrites the file (temporary file, flush, rename) with one record per
// entry still wanted; a running daemon calls it once the file holds twice
// the lines it needs, so the file stays within twice the live entries.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/dir_fd.h"
#include "support/error.h"
#include "support/unique_fd.h"

namespace yorv {

// The stamp of a regular file, links not followed; an error for anything else.
Result<FileStamp> StampAt(int dirfd, const std::string& name);

// Safe to use from several threads.
class Journal {
 public:
  // Reads the journal in `dir`, line by line, creating the directory (mode
  // 0700) when it is missing. A directory that exists must be one (not a
  // link), owned by this process's user, mode 0700: anyone else who could
  // write in it could decide which files are never sent. A journal file that
  // does not exist yet is no error.
  static Result<std::unique_ptr<Journal>> Open(const std::string& dir);

  // False when there was no journal file: nothing has been recorded yet.
  bool Existed() const { return existed_; }
  // Damaged lines skipped when the file was read.
  size_t Damaged() const { return damaged_; }
  const std::string& Path() const { return path_; }

  std::optional<FileStamp> Find(const std::string& path) const;
  // True when `path` has finished with exactly this stamp.
  bool Finished(const std::string& path, const FileStamp& stamp) const;
  size_t Entries() const;
  // Lines in the file, damaged ones included.
  size_t Lines() const { return lines_.load(); }
  // True once the file holds more than twice the lines its entries need
  // (a small journal is left alone).
  bool NeedsCompaction() const;

  // Adds entries in memory only; Compact writes them.
  void Remember(const std::string& path, const FileStamp& stamp);
  // Drops the entry in memory; its line goes at the next compaction.
  void Forget(const std::string& path);
  // Keeps the entries for which `keep` is true and rewrites the file with
  // them in one step; on failure the old file stays (the entries dropped in
  // memory stay dropped). `keep` runs without the lock that lookups take,
  // and the file is written in pieces, never held whole in memory.
  Error Compact(const std::function<bool(const std::string& path)>& keep);
  // Appends the records and flushes them to disk. On failure the file is
  // cut back to its last whole record; the entries are remembered anyway.
  // Lookups never wait for the flush.
  Error Append(const std::vector<std::pair<std::string, FileStamp>>& records);

 private:
  Journal(UniqueFd dir_fd, std::string path, bool existed)
      : dir_fd_(std::move(dir_fd)), path_(std::move(path)), existed_(existed) {}
  Error Read(int fd);
  Error OpenForAppend(uint64_t end);

  const UniqueFd dir_fd_;
  const std::string path_;
  const bool existed_;
  size_t damaged_ = 0;
  // The entries: held only for a lookup or a change, never across a write.
  mutable std::mutex mu_;
  std::map<std::string, FileStamp> entries_;  // ordered: a compaction walks it in pieces
  // The file: held across writes and flushes, taken only by writers.
  std::mutex io_mu_;
  UniqueFd fd_;
  uint64_t end_ = 0;  // the end of the last whole record
  std::atomic<size_t> lines_{0};
};

}  // namespace yorv
