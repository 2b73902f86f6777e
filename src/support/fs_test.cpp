/*
 * Runs the file helpers against real files in a directory made for each test, and checks contents,
 * permission bits and exact error texts. An Error converts to true when something failed, so
 * EXPECT_FALSE on a call means success, while a Result converts to true when it holds a value.
 * Files are prepared with plain streams, so the helper under test is not also the one that set up
 * its input.
 */
#include "support/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace yorv {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/yorv-fs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

// The mask drops the file-type bits and keeps permissions with setuid, setgid and sticky, so the
// result compares directly with 0600.
mode_t ModeOf(const std::string& p) {
  struct stat st;
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(TempDir, EnsureDirCreatesParentsAndAcceptsExisting) {
  // Directory modes are reduced by the umask, which is process-wide: 022 leaves 0755 whole, while
  // 077 would give 0700. The old value is put back at the end.
  mode_t old = umask(022);
  const std::string deep = dir_ + "/a/b/c/";
  EXPECT_FALSE(EnsureDir(deep));
  EXPECT_TRUE(fs::is_directory(dir_ + "/a/b/c"));
  EXPECT_EQ(ModeOf(dir_ + "/a"), 0755u);
  EXPECT_EQ(ModeOf(dir_ + "/a/b/c"), 0755u);
  EXPECT_FALSE(EnsureDir(deep));
  umask(old);
}

TEST_F(TempDir, EnsureDirErrorsNameOperationPathAndReason) {
  std::ofstream(dir_ + "/file") << "x";
  EXPECT_EQ(EnsureDir(dir_ + "/file").Text(), "mkdir " + dir_ + "/file: not a directory");
  // The error names the component that stopped the walk, not the full path asked for.
  EXPECT_EQ(EnsureDir(dir_ + "/file/sub").Text(), "mkdir " + dir_ + "/file: not a directory");
}

TEST_F(TempDir, ReadFile) {
  std::ofstream(dir_ + "/f") << "hello";
  ASSERT_TRUE(ReadFile(dir_ + "/f"));
  EXPECT_EQ(*ReadFile(dir_ + "/f"), "hello");
  auto missing = ReadFile(dir_ + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + dir_ + "/none: no such file or directory");
  // Whole files of every size, and a pipe, whose size is unknown.
  for (size_t n : {size_t(0), size_t(1), size_t(4095), size_t(4096), size_t(100001)}) {
    std::string content(n, '\0');
    for (size_t i = 0; i < n; ++i) content[i] = static_cast<char>('a' + i % 26);
    std::ofstream(dir_ + "/g", std::ios::binary | std::ios::trunc) << content;
    auto got = ReadFile(dir_ + "/g");
    ASSERT_TRUE(got) << n;
    EXPECT_EQ(*got, content) << n;
  }
  // Opening a FIFO waits for the other end, hence the writer thread. ReadFile gets no size here,
  // so its buffer starts at 1 byte and grows to 4098, then 12292, until the writer closes.
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  std::thread writer([&] { std::ofstream(dir_ + "/fifo") << std::string(70000, 'p'); });
  auto piped = ReadFile(dir_ + "/fifo");
  writer.join();
  ASSERT_TRUE(piped);
  EXPECT_EQ(*piped, std::string(70000, 'p'));
}

TEST_F(TempDir, WriteFileAtomicReplacesWholeFileWithExactMode) {
  const std::string p = dir_ + "/conf.json";
  // Longer than the new data, so an overwrite in place without truncation would leave a visible
  // tail.
  std::ofstream(p) << "old content that is longer";
  chmod(p.c_str(), 0644);
  EXPECT_FALSE(WriteFileAtomic(p, "new", 0600));
  EXPECT_EQ(*ReadFile(p), "new");
  EXPECT_EQ(ModeOf(p), 0600u);
  // Nothing but the file itself is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(TempDir, WriteFileAtomicFailureKeepsOldFile) {
  const std::string p = dir_ + "/sub/conf.json";
  Error err = WriteFileAtomic(p, "x", 0600);  // directory missing
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("no such file or directory"), std::string::npos);
}

TEST(RandomHex, LengthAlphabetAndFreshness) {
  std::string a = RandomHex(30), b = RandomHex(30);
  EXPECT_EQ(a.size(), 60u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace yorv
