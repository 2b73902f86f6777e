// Counts running upload tasks. Whoever starts a task holds a TaskGuard for
// it, and the task counts until the guard is destroyed, whichever way the
// task ends. WaitUntilEmpty() blocks until none is left; a task may enter
// while another thread waits, which extends the wait.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace yorv {

class TaskGuard;

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Counts one more task until the guard returned is destroyed.
  [[nodiscard]] TaskGuard Enter();
  void WaitUntilEmpty() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return count_ == 0; });
  }
  size_t Running() {
    std::lock_guard<std::mutex> lock(mu_);
    return count_;
  }

 private:
  friend class TaskGuard;
  void Leave() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--count_ == 0) cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  size_t count_ = 0;
};

// One task of a TaskGroup, counted while the guard lives; it can move with
// the task (into a completion handler), and only the last owner leaves.
class TaskGuard {
 public:
  TaskGuard(TaskGuard&& other) noexcept : group_(other.group_) { other.group_ = nullptr; }
  TaskGuard& operator=(TaskGuard&& other) noexcept {
    if (this != &other) {
      if (group_ != nullptr) group_->Leave();
      group_ = other.group_;
      other.group_ = nullptr;
    }
    return *this;
  }
  TaskGuard(const TaskGuard&) = delete;
  TaskGuard& operator=(const TaskGuard&) = delete;
  ~TaskGuard() {
    if (group_ != nullptr) group_->Leave();
  }

 private:
  friend class TaskGroup;
  explicit TaskGuard(TaskGroup& group) : group_(&group) {}
  TaskGroup* group_;
};

inline TaskGuard TaskGroup::Enter() {
  std::lock_guard<std::mutex> lock(mu_);
  ++count_;
  return TaskGuard(*this);
}

}  // namespace yorv
