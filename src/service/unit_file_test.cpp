/*
 * Checks the unit text byte for byte, then writes and removes files in a fresh directory under
 * /tmp and looks at what is left. The fixture makes that directory and sets the umask before a
 * test body and undoes both afterwards, so the expected modes do not depend on who runs the tests.
 * Results are judged by content, mode, link status and, for a failure, the exact error text.
 */
#include "service/internal/unit_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace yorv {
namespace {

std::string Slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Follows links, so a test must rule out a link separately. A failed stat gives 0, which matches
// none of the modes expected here.
mode_t ModeOf(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class UnitFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/yorv-unit-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Under 022 a requested 0644 stays 0644; the caller's mask is kept for TearDown.
    old_mask_ = umask(022);
  }
  void TearDown() override {
    umask(old_mask_);
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  mode_t old_mask_ = 0;
};

TEST(UnitText, IsTheElevenLinesWithTheProgramFilledIn) {
  const std::string text = UnitText("/usr/local/bin/yorv-connect");
  EXPECT_EQ(text,
            "[Unit]\nDescription=yorv-connect File Listener\nAfter=network.target\n\n"
            "[Service]\nExecStart=/usr/local/bin/yorv-connect daemon\nRestart=always\nUser=root\n\n"
            "[Install]\nWantedBy=multi-user.target\n");
  EXPECT_EQ(text.size(), 186u);
  // Plain substitution: nothing is quoted or escaped.
  EXPECT_NE(UnitText("/opt/my dir/p%s").find("ExecStart=/opt/my dir/p%s daemon\n"), std::string::npos);
}

TEST_F(UnitFileTest, CreatesWith0644LessUmask) {
  const std::string path = dir_ + "/a.service";
  ASSERT_FALSE(WriteUnitFile(path, "abc\n"));
  EXPECT_EQ(Slurp(path), "abc\n");
  EXPECT_EQ(ModeOf(path), 0644u);

  // 0644 with the bits of 077 cleared is 0600.
  umask(077);
  const std::string strict = dir_ + "/b.service";
  ASSERT_FALSE(WriteUnitFile(strict, "abc\n"));
  EXPECT_EQ(ModeOf(strict), 0600u);
}

TEST_F(UnitFileTest, ExistingFileIsTruncatedAndKeepsItsMode) {
  const std::string path = dir_ + "/a.service";
  {
    // Longer than the 6 bytes written next, so a leftover tail would show. The inner scope closes
    // the stream, and so flushes it, before that write.
    std::ofstream out(path);
    out << std::string(500, 'x');
  }
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  ASSERT_FALSE(WriteUnitFile(path, "short\n"));
  EXPECT_EQ(Slurp(path), "short\n");
  EXPECT_EQ(ModeOf(path), 0640u);
}

// A link at the unit path gives way to the unit; what it pointed at stays
// as it was.
TEST_F(UnitFileTest, LinkAtThePathIsReplacedNotFollowed) {
  const std::string path = dir_ + "/a.service", other = dir_ + "/other";
  // In turn: an existing file, a name that does not exist, and a device.
  for (const std::string& target : {other, dir_ + "/missing", std::string("/dev/null")}) {
    std::ofstream(other) << "other file";
    // Unlike 0644, so a mode taken through the link would show.
    ASSERT_EQ(chmod(other.c_str(), 0600), 0);
    // Clears the unit left by the round before, since create_symlink fails on a name already
    // taken.
    std::filesystem::remove(path);
    std::filesystem::create_symlink(target, path);
    ASSERT_FALSE(WriteUnitFile(path, "unit\n")) << target;
    EXPECT_FALSE(std::filesystem::is_symlink(path)) << target;
    EXPECT_EQ(Slurp(path), "unit\n") << target;
    EXPECT_EQ(ModeOf(path), 0644u) << target;
    EXPECT_EQ(Slurp(other), "other file") << target;
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/missing")) << target;
  }
  // The two entries are a.service and other.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 2) << "no temporary file left";
}

// Removing the drop-in never reaches through a link at its directory's
// path: what the link leads to stays, and so does the link.
TEST_F(UnitFileTest, RemoveDropInLeavesALinkedDirectoryAlone) {
  const std::string other = dir_ + "/other", link = dir_ + "/a.service.d";
  std::filesystem::create_directory(other);
  std::ofstream(other + "/hardening.conf") << "someone else's\n";
  std::filesystem::create_directory_symlink(other, link);
  RemoveDropInFile(link + "/hardening.conf");
  EXPECT_EQ(Slurp(other + "/hardening.conf"), "someone else's\n");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
}

TEST_F(UnitFileTest, FailureNamesOperationPathAndReason) {
  // The parent directory does not exist; the error must name the path asked for, not a temporary
  // one.
  const std::string path = dir_ + "/missing/a.service";
  Error err = WriteUnitFile(path, "x\n");
  EXPECT_EQ(err.Text(), "open " + path + ": no such file or directory");
}

}  // namespace
}  // namespace yorv
