/*
 * Runs the watcher against the real kernel, in a new temporary directory for each test. The
 * fixture opens a watcher and adds the directory, the test then changes files, and Drain reads and
 * decodes what has queued up, so that events can be compared in order.
 */
#include "daemon/internal/watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace yorv {
namespace {

namespace fs = std::filesystem;

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/yorv-watch-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto w = Watcher::Open();
    ASSERT_TRUE(w);
    w_.emplace(std::move(*w));
    ASSERT_FALSE(w_->Add(dir_));
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<WatchEvent> Drain(bool* overflow = nullptr) {
    std::vector<WatchEvent> out;
    bool of = false;
    alignas(8) char buf[65536];
    pollfd p{w_->Fd(), POLLIN, 0};
    // Stops once nothing has arrived for 100 ms, so a test need not know beforehand how many
    // events to expect.
    while (poll(&p, 1, 100) > 0) {
      ssize_t n = read(w_->Fd(), buf, sizeof buf);
      if (n <= 0) break;
      w_->Decode(buf, static_cast<size_t>(n), out, of);
    }
    if (overflow) *overflow = of;
    return out;
  }
  std::string dir_;
  std::optional<Watcher> w_;
};

TEST_F(WatcherTest, KindsAndPaths) {
  // The temporary stream is closed at the end of the statement, so the write is out before the
  // chmod.
  std::ofstream(dir_ + "/a.json") << "x";  // create + write
  chmod((dir_ + "/a.json").c_str(), 0600);
  // Within one watched directory a rename gives two events: a rename for the old name and a create
  // for the new.
  fs::rename(dir_ + "/a.json", dir_ + "/b.json");
  fs::remove(dir_ + "/b.json");
  std::vector<WatchEvent> got = Drain();
  std::vector<std::pair<std::string, uint32_t>> want = {
      {dir_ + "/a.json", kOpCreate}, {dir_ + "/a.json", kOpWrite},  {dir_ + "/a.json", kOpChmod},
      {dir_ + "/a.json", kOpRename}, {dir_ + "/b.json", kOpCreate}, {dir_ + "/b.json", kOpRemove},
  };
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].path, want[i].first) << i;
    EXPECT_EQ(got[i].ops, want[i].second) << i;
  }
}

TEST_F(WatcherTest, DirectoryItselfAndMissingDirectory) {
  fs::remove(dir_);
  std::vector<WatchEvent> got = Drain();
  ASSERT_FALSE(got.empty());
  // The kernel's IN_IGNORED record follows the removal, but Decode makes no event of it.
  EXPECT_EQ(got.back().path, dir_);
  EXPECT_EQ(got.back().ops, kOpRemove);
  Error err = w_->Add(dir_ + "/gone");
  EXPECT_EQ(err.Text(), "inotify_add_watch " + dir_ + "/gone: no such file or directory");
  fs::create_directory(dir_);
}

}  // namespace
}  // namespace yorv
