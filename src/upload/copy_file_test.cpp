#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "upload/uploader.h"

namespace yorv {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class CopyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/yorv-copy-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  size_t Entries(const std::string& d) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(d), fs::directory_iterator()));
  }
  std::string dir_;
};

TEST_F(CopyFileTest, CopiesBytesAndKeepsAnExistingFilesMode) {
  std::string data(300000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::ofstream(dir_ + "/src", std::ios::binary) << data;
  fs::create_directory(dir_ + "/q");
  mode_t old = umask(022);
  EXPECT_FALSE(CopyFile(dir_ + "/src", dir_ + "/q/new"));
  umask(old);
  EXPECT_EQ(Slurp(dir_ + "/q/new"), data);
  EXPECT_EQ(fs::status(dir_ + "/q/new").permissions(), fs::perms(0644));

  std::ofstream(dir_ + "/q/old") << "a much longer previous content than the copy";
  chmod((dir_ + "/q/old").c_str(), 0600);
  std::ofstream(dir_ + "/small") << "new";
  EXPECT_FALSE(CopyFile(dir_ + "/small", dir_ + "/q/old"));
  EXPECT_EQ(Slurp(dir_ + "/q/old"), "new");
  EXPECT_EQ(fs::status(dir_ + "/q/old").permissions(), fs::perms(0600));
  EXPECT_EQ(Entries(dir_ + "/q"), 2u) << "no temporary file left";
}

TEST_F(CopyFileTest, FailuresLeaveNothingBehind) {
  fs::create_directory(dir_ + "/q");
  Error err = CopyFile(dir_ + "/missing", dir_ + "/q/x");
  EXPECT_EQ(err.Text(), "open " + dir_ + "/missing: no such file or directory");
  // A directory cannot be read as a file: the copy fails part-way.
  fs::create_directory(dir_ + "/adir");
  err = CopyFile(dir_ + "/adir", dir_ + "/q/x");
  EXPECT_TRUE(err.Text().starts_with("read " + dir_ + "/adir: ")) << err.Text();
  EXPECT_EQ(Entries(dir_ + "/q"), 0u);
}

}  // namespace
}  // namespace yorv
