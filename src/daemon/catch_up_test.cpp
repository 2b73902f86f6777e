#include "daemon/internal/catch_up.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "support/logger.h"
#include "support/thread_gate.h"

namespace yorv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CatchUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/yorv-catch-up-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directory(root_ + "/in");
    dir_fd_ = ::open((root_ + "/in").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd_, 0);
  }
  void TearDown() override {
    ::close(dir_fd_);
    fs::remove_all(root_);
  }

  std::string root_;
  int dir_fd_ = -1;
};

// A burst's finished files share a few flushes, and every record reaches
// the disk before its file is reported finished.
TEST_F(CatchUpTest, FinishesCloseTogetherShareAFlush) {
  const std::string state = root_ + "/state";
  std::unique_ptr<CatchUp> cu = CatchUp::Open(
      state, {{root_ + "/in", ".json", dir_fd_}}, [](const std::string&, const FileStamp&) { return false; },
      ProcessLogger());
  ASSERT_NE(cu, nullptr);
  GatedPool tasks(1, "test-tasks");
  auto path = [&](int i) { return root_ + "/in/" + std::to_string(i) + ".json"; };
  auto stamp = [](int i) { return FileStamp{static_cast<uint64_t>(i + 1), 1000 + i}; };

  // As a burst's uploads end: one every 200 µs.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<void>> done;
  for (int i = 0; i < 100; ++i) {
    auto kept = std::make_shared<std::promise<void>>();
    done.push_back(kept->get_future());
    cu->Finished(path(i), stamp(i), tasks.get_executor(), [kept] { kept->set_value(); });
    std::this_thread::sleep_for(200us);
  }
  for (auto& f : done) f.get();
  // Flushes begin at least kFlushGap apart, so no more than this fit in the
  // time taken, however slow the machine. Before, each flush took what had
  // gathered while the one before ran: a record or two on a fast disk.
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LE(cu->Flushes(), 1 + static_cast<size_t>(took / CatchUp::kFlushGap)) << "in " << (took / 1.0ms) << " ms";

  cu.reset();
  Result<std::unique_ptr<Journal>> j = Journal::Open(state);
  ASSERT_TRUE(j) << j.error().Text();
  EXPECT_EQ((*j)->Entries(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE((*j)->Finished(path(i), stamp(i))) << i;
}

}  // namespace
}  // namespace yorv
