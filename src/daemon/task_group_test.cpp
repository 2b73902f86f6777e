#include "daemon/internal/task_group.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <utility>

namespace yorv {
namespace {

// A guard counts its task once wherever it moves; the waiter is let go by
// the last guard, dropped on another thread.
TEST(TaskGroup, EachTaskCountsUntilItsLastGuardGoes) {
  TaskGroup group;
  std::optional<TaskGuard> first(group.Enter());
  {
    TaskGuard second = group.Enter();
    TaskGuard moved = std::move(second);
    EXPECT_EQ(group.Running(), 2u);
  }
  EXPECT_EQ(group.Running(), 1u) << "a moved-from guard left, or the moved one did not";

  TaskGuard third = group.Enter();
  EXPECT_EQ(group.Running(), 2u);
  third = std::move(*first);  // third's own task ends; it holds the first one's
  first.reset();
  EXPECT_EQ(group.Running(), 1u);

  std::thread task([guard = std::move(third)] {});
  group.WaitUntilEmpty();
  EXPECT_EQ(group.Running(), 0u);
  task.join();
}

}  // namespace
}  // namespace yorv
