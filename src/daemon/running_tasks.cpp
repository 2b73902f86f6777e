/*
 * Keeps one table node for each running task, all under one mutex, so several tasks can share a
 * path. The node's address is the task's handle, from Add through its Seen calls to Done.
 */
#include "daemon/internal/running_tasks.h"

namespace yorv {

RunningTasks::Task* RunningTasks::Add(const std::string& path) {
  std::lock_guard lock(mu_);
  // A node's element stays where it is as the table grows.
  return &tasks_.emplace(path, Task{})->second;
}

void RunningTasks::Seen(Task* task, const std::optional<FileStamp>& opened) {
  std::lock_guard lock(mu_);
  if (opened) {
    task->state = Task::State::kOpened;
    task->opened = *opened;
  } else {
    task->state = Task::State::kOpening;
  }
}

// Finds the node by address, as tasks of one file have equal keys; a handle not stored under
// `path` erases nothing.
void RunningTasks::Done(const std::string& path, const Task* task) {
  std::lock_guard lock(mu_);
  auto [it, end] = tasks_.equal_range(path);
  for (; it != end; ++it) {
    if (&it->second == task) {
      tasks_.erase(it);
      return;
    }
  }
}

bool RunningTasks::Holds(const std::string& path, const FileStamp& stamp) const {
  std::lock_guard lock(mu_);
  auto [it, end] = tasks_.equal_range(path);
  for (; it != end; ++it) {
    const Task& t = it->second;
    if (t.state == Task::State::kNotOpened || (t.state == Task::State::kOpened && t.opened == stamp)) return true;
  }
  return false;
}

}  // namespace yorv
