/*
 * Runs CopyFile on real files in a fresh temporary directory and checks what ends up on disk:
 * content, owner, mode bits, holes and, after both successes and failures, that no temporary file
 * remains. Each test opens the source and the destination directory first, because CopyFile works
 * on those descriptors and uses the paths it is given only in messages.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "upload/internal/road.h"

namespace yorv {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty, so a missing copy shows up as a content mismatch.
std::string Slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class CopyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp puts the final name into it.
    char tmpl[] = "/tmp/yorv-copy-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Counts hidden names too, which matters because CopyFile's temporary names begin with a dot.
  size_t Entries(const std::string& d) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(d), fs::directory_iterator()));
  }
  std::string dir_;
};

// The copy has the source's owner, group and read and write bits, narrowed
// by a regular file it replaces; a link there lends nothing and is not
// written through.
TEST_F(CopyFileTest, CopyHasTheSourcesOwnerAndNoWiderBits) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
  // More than one 256 KiB piece, so the copy loop runs at least twice: 262144 bytes and then
  // 37856.
  std::string data(300000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  fs::create_directory(dir_ + "/q");
  std::ofstream(dir_ + "/elsewhere") << "not to be touched";
  // The set-id bit would be lost or changed if the copy wrote through the link or changed its
  // target's mode.
  chmod((dir_ + "/elsewhere").c_str(), 04755);
  struct Case {
    const char* name;
    mode_t src_mode;
    uid_t owner;
    gid_t group;
    std::function<void(const std::string&)> plant;  // at the destination, before the copy
    // The source's bits masked with 0666, then with those of a regular file already there: 06755
    // gives 0644, and 0644 over an existing 0600 gives 0600.
    mode_t want;
  };
  auto none = [](const std::string&) {};
  auto file = [](mode_t mode) {
    return [mode](const std::string& p) {
      std::ofstream(p) << "a longer previous content";
      // Set separately, since the mode a stream creates a file with is subject to the umask and
      // has no set-id bits.
      chmod(p.c_str(), mode);
    };
  };
  const Case cases[] = {
      {"plain", 0644, 1000, 1000, none, 0644},
      {"private-of-another", 0600, 2000, 2001, none, 0600},
      {"group-readable", 0640, 2000, 3000, none, 0640},
      {"world-writable", 0666, 1000, 1000, none, 0666},
      {"set-id-executable", 06755, 1000, 1000, none, 0644},
      {"replaces-narrower", 0644, 1000, 1000, file(0600), 0600},
      {"replaces-set-id", 0640, 1000, 1000, file(06777), 0640},
      {"replaces-link", 0600, 2000, 2000, [&](const std::string& p) { fs::create_symlink(dir_ + "/elsewhere", p); },
       0600},
  };
  Result<UniqueFd> q = OpenDir(dir_ + "/q");
  ASSERT_TRUE(q);
  for (const Case& c : cases) {
    const std::string src = dir_ + "/" + c.name;
    std::ofstream(src, std::ios::binary) << data;
    ASSERT_EQ(chown(src.c_str(), c.owner, c.group), 0);
    // After chown, which may clear the set-id bits this case table relies on.
    ASSERT_EQ(chmod(src.c_str(), c.src_mode), 0);
    const std::string dst = dir_ + "/q/" + c.name;
    c.plant(dst);
    Result<OpenedFile> opened = OpenRegularFile(src);
    ASSERT_TRUE(opened);
    // An Error is true when something failed, so false here means the copy succeeded.
    EXPECT_FALSE(CopyFile(*opened, "src", q->Get(), c.name, dst)) << c.name;
    EXPECT_EQ(Slurp(dst), data) << c.name;
    struct stat st;
    // Not stat, which would follow a link left in place and report on its target.
    ASSERT_EQ(lstat(dst.c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    EXPECT_EQ(st.st_mode & 07777, c.want) << c.name;
    EXPECT_EQ(st.st_uid, c.owner) << c.name;
    EXPECT_EQ(st.st_gid, c.group) << c.name;
  }
  EXPECT_EQ(Slurp(dir_ + "/elsewhere"), "not to be touched");
  EXPECT_EQ(fs::status(dir_ + "/elsewhere").permissions(), fs::perms(04755));
  // One entry per case; a leftover temporary file would raise the count.
  EXPECT_EQ(Entries(dir_ + "/q"), std::size(cases)) << "no temporary file left";
}

// Holes stay holes: the copy takes no more blocks than the source, with
// the same bytes, a trailing hole included.
TEST_F(CopyFileTest, KeepsHoles) {
  // Laid out as 1 MiB of data, a hole up to 64 MiB, six bytes, then a hole up to 72 MiB.
  const std::string src = dir_ + "/sparse";
  {
    std::ofstream out(src, std::ios::binary);
    out << std::string(1 << 20, 'a');
    out.seekp(64 << 20);
    out << "middle";
  }
  // Runs after the stream is closed, so no buffered write can follow. Growing the file this way
  // adds the trailing hole.
  ASSERT_EQ(truncate(src.c_str(), 72 << 20), 0);
  fs::create_directory(dir_ + "/q");
  Result<UniqueFd> q = OpenDir(dir_ + "/q");
  Result<OpenedFile> opened = OpenRegularFile(src);
  ASSERT_TRUE(q && opened);
  ASSERT_FALSE(CopyFile(*opened, "src", q->Get(), "copy", dir_ + "/q/copy"));
  struct stat from, to;
  ASSERT_EQ(stat(src.c_str(), &from), 0);
  ASSERT_EQ(stat((dir_ + "/q/copy").c_str(), &to), 0);
  EXPECT_EQ(to.st_size, 72 << 20);
  // Writing the holes out as zeros would take about 72 MiB of blocks. Not an exact match, as the
  // two files may be laid out differently.
  EXPECT_LE(to.st_blocks, from.st_blocks);
  EXPECT_EQ(Slurp(dir_ + "/q/copy"), Slurp(src));
}

// Covers a failure at the last step, when the temporary file is complete, and one in the middle of
// the data.
TEST_F(CopyFileTest, FailuresLeaveNothingBehind) {
  fs::create_directory(dir_ + "/q");
  // Not a regular file, so it does not affect the mode, and nothing fails before the rename.
  fs::create_directory(dir_ + "/q/taken");  // a directory cannot be replaced by the copy
  std::ofstream(dir_ + "/src") << "x";
  Result<UniqueFd> q = OpenDir(dir_ + "/q");
  Result<OpenedFile> src = OpenRegularFile(dir_ + "/src");
  ASSERT_TRUE(q && src);
  Error err = CopyFile(*src, "src", q->Get(), "taken", "q/taken");
  EXPECT_EQ(err.Text(), "rename q/taken: is a directory");
  // The one entry is the directory "taken" itself.
  EXPECT_EQ(Entries(dir_ + "/q"), 1u);

  // Stopped part-way: the stop's error, and no temporary file.
  std::ofstream(dir_ + "/big") << std::string(2 << 20, 'b');
  Result<OpenedFile> big = OpenRegularFile(dir_ + "/big");
  ASSERT_TRUE(big);
  int asked = 0;
  // CopyFile asks before each read of up to 256 KiB, so the third question ends a 2 MiB copy after
  // two pieces.
  err = CopyFile(*big, "big", q->Get(), "big", "q/big", [&] { return ++asked > 2 ? Error::New("stopped") : Error(); });
  EXPECT_EQ(err.Text(), "copy to q/big: stopped");
  // Once told to stop, it does not ask again.
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(Entries(dir_ + "/q"), 1u);
}

}  // namespace
}  // namespace yorv
