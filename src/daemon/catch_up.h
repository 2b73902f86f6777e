// Catch-up after downtime: the journal of finished files, the scan of the
// watched directories for files not finished in their present form, and the
// recording of finishes, flushed in groups on a thread of its own so the
// upload tasks never wait on the disk with a thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "journal/journal.h"

namespace yorv {

class CatchUp {
 public:
  struct Dir {
    std::string path;  // clean
    std::string ext;   // lower case, with its dot
    int fd = -1;       // the directory held from start (borrowed), read instead of `path`
  };

  // Opens the journal in `stateDir` and drops the entries of files that are
  // gone. With no journal yet, the files now present are recorded as
  // finished without being sent. Logs what it did; nullptr, after an ERROR
  // record, when there is no journal to keep.
  static std::unique_ptr<CatchUp> Open(const std::string& stateDir, std::vector<Dir> dirs);
  ~CatchUp();

  // Calls `emit` with every regular file of the directories, with its
  // directory's extension, that has not finished in its present form;
  // returns how many.
  size_t Scan(const std::function<void(const std::string& path)>& emit) const;

  // The file's stamp now, taken before it is read: a file changed after
  // this is sent again at the next start rather than missed.
  std::optional<FileStamp> Stamp(const std::string& path) const;

  // Completes once the record is on disk (or its write failed: a WARN, and
  // the file goes again at the next start).
  boost::asio::awaitable<void> Finished(std::string path, FileStamp stamp);

 private:
  CatchUp(std::unique_ptr<Journal> journal, std::vector<Dir> dirs)
      : journal_(std::move(journal)), dirs_(std::move(dirs)) {}
  void ForEachFile(const std::function<void(const std::string& path, const FileStamp& stamp)>& fn) const;
  const Dir* DirOf(const std::string& path) const;
  void FlushLoop();

  struct Pending {
    std::string path;
    FileStamp stamp;
    std::function<void()> resume;
  };

  const std::unique_ptr<Journal> journal_;
  const std::vector<Dir> dirs_;
  std::mutex mu_;
  std::vector<Pending> pending_;
  bool flushing_ = false;
  boost::asio::thread_pool writer_{1};
};

}  // namespace yorv
