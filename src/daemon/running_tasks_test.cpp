#include "daemon/internal/running_tasks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace yorv {
namespace {

// Whether a scan that finds the file as `now` leaves it to the task, by
// what the task has seen of it.
TEST(RunningTasks, HoldsTheFileOnlyAsTheTaskReadsIt) {
  const std::string path = "/in/a.json";
  const FileStamp read{10, 100}, now{12, 200};
  struct Case {
    const char* name;
    std::vector<std::optional<FileStamp>> seen;
    bool holds;
  };
  const Case cases[] = {
      {"not opened yet: it reads the file as it stands", {}, true},
      {"opening: the stamp it gets may be older", {std::nullopt}, false},
      {"opened as it stands", {std::nullopt, now}, true},
      {"opened before the change", {std::nullopt, read}, false},
      {"opening again after an older one", {std::nullopt, read, std::nullopt}, false},
      {"opened again since the change", {std::nullopt, read, std::nullopt, now}, true},
  };
  for (const Case& c : cases) {
    RunningTasks running;
    RunningTasks::Task* task = running.Add(path);
    for (const auto& s : c.seen) running.Seen(task, s);
    EXPECT_EQ(running.Holds(path, now), c.holds) << c.name;
    EXPECT_FALSE(running.Holds("/in/b.json", now)) << c.name;
    running.Done(path, task);
    EXPECT_FALSE(running.Holds(path, now)) << c.name;
  }
}

// Two tasks for one file (it changed while the first ran): each answers for
// itself, and each goes as it ends.
TEST(RunningTasks, TasksOfOneFileAreKeptApart) {
  const std::string path = "/in/a.json";
  const FileStamp old_stamp{10, 100}, now{12, 200};
  RunningTasks running;
  RunningTasks::Task* first = running.Add(path);
  running.Seen(first, old_stamp);
  RunningTasks::Task* second = running.Add(path);
  // Many more files: the table grows, and the handles stay good.
  std::vector<RunningTasks::Task*> others;
  for (int i = 0; i < 1000; ++i) others.push_back(running.Add("/in/" + std::to_string(i) + ".json"));
  EXPECT_TRUE(running.Holds(path, now));
  running.Seen(second, std::nullopt);
  EXPECT_FALSE(running.Holds(path, now));
  EXPECT_TRUE(running.Holds(path, old_stamp));
  running.Done(path, first);
  EXPECT_FALSE(running.Holds(path, old_stamp));
  running.Seen(second, now);
  EXPECT_TRUE(running.Holds(path, now));
  running.Done(path, second);
  EXPECT_FALSE(running.Holds(path, now));
  for (int i = 0; i < 1000; ++i) running.Done("/in/" + std::to_string(i) + ".json", others[static_cast<size_t>(i)]);
}

}  // namespace
}  // namespace yorv
