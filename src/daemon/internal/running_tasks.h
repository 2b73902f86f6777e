// The upload tasks running (in flight or in back-off), by file, with what
// each has seen of its file as it opened it. A catch-up scan that finds a
// file not finished in its present form leaves it to a task that will send
// it as it stands. Safe to use from several threads.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "support/dir_fd.h"

namespace yorv {

class RunningTasks {
 public:
  struct Task;

  // A task starting for `path`; the handle is valid until Done.
  Task* Add(const std::string& path);
  // What the task's open hook is told: none just before an open, then the
  // stamp of the file it opened.
  void Seen(Task* task, const std::optional<FileStamp>& opened);
  void Done(const std::string& path, const Task* task);
  // True when a task for `path` sends the file as `stamp` says: one that
  // has not begun to open it (it reads it as it stands by then, or newer),
  // or one that opened it with that stamp. Not one between the start of
  // its open and the stamp, which may be older.
  bool Holds(const std::string& path, const FileStamp& stamp) const;

  struct Task {
    enum class State { kNotOpened, kOpening, kOpened } state = State::kNotOpened;
    FileStamp opened;
  };

 private:
  mutable std::mutex mu_;
  std::unordered_multimap<std::string, Task> tasks_;
};

}  // namespace yorv
