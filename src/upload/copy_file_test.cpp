#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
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

TEST_F(CopyFileTest, CopiesBytesAndKeepsOnlyTheReadWriteBitsOfARegularFile) {
  std::string data(300000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::ofstream(dir_ + "/src", std::ios::binary) << data;
  fs::create_directory(dir_ + "/q");
  std::ofstream(dir_ + "/elsewhere") << "not to be touched";
  chmod((dir_ + "/elsewhere").c_str(), 04755);
  // What is at the destination name before the copy, and the mode after it.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
    mode_t want;
  };
  const Case cases[] = {
      {"new", [](const std::string&) {}, 0644},
      {"private", [](const std::string& p) { std::ofstream(p) << "a longer previous content"; chmod(p.c_str(), 0600); }, 0600},
      {"setuid", [](const std::string& p) { std::ofstream(p) << "#!/bin/sh"; chmod(p.c_str(), 06777); }, 0666},
      {"link", [&](const std::string& p) { fs::create_symlink(dir_ + "/elsewhere", p); }, 0644},
  };
  Result<UniqueFd> q = OpenDir(dir_ + "/q");
  ASSERT_TRUE(q);
  mode_t old = umask(022);
  for (const Case& c : cases) {
    const std::string dst = dir_ + "/q/" + c.name;
    c.plant(dst);
    Result<OpenedFile> src = OpenRegularFile(dir_ + "/src");
    ASSERT_TRUE(src);
    EXPECT_FALSE(CopyFile(*src, "src", q->get(), c.name, dst)) << c.name;
    EXPECT_EQ(Slurp(dst), data) << c.name;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dst))) << c.name;
    EXPECT_EQ(fs::status(dst).permissions(), fs::perms(c.want)) << c.name;
  }
  umask(old);
  EXPECT_EQ(Slurp(dir_ + "/elsewhere"), "not to be touched");
  EXPECT_EQ(fs::status(dir_ + "/elsewhere").permissions(), fs::perms(04755));
  EXPECT_EQ(Entries(dir_ + "/q"), std::size(cases)) << "no temporary file left";
}

TEST_F(CopyFileTest, FailuresLeaveNothingBehind) {
  fs::create_directory(dir_ + "/q");
  fs::create_directory(dir_ + "/q/taken");  // a directory cannot be replaced by the copy
  std::ofstream(dir_ + "/src") << "x";
  Result<UniqueFd> q = OpenDir(dir_ + "/q");
  Result<OpenedFile> src = OpenRegularFile(dir_ + "/src");
  ASSERT_TRUE(q && src);
  Error err = CopyFile(*src, "src", q->get(), "taken", "q/taken");
  EXPECT_EQ(err.Text(), "rename q/taken: is a directory");
  EXPECT_EQ(Entries(dir_ + "/q"), 1u);
}

}  // namespace
}  // namespace yorv
