#include "support/dir_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace yorv {
namespace {

namespace fs = std::filesystem;

class DirFd : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/yorv-dirfd-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A symbolic link at `at` to `to`, owned by `uid`.
  void Link(const std::string& to, const std::string& at, uid_t uid) {
    fs::create_symlink(to, at);
    ASSERT_EQ(lchown(at.c_str(), uid, uid), 0) << at;
  }
  std::string dir_;
};

TEST_F(DirFd, OpensOnlyRegularFilesAndNeverThroughALink) {
  std::ofstream(dir_ + "/plain.json") << "{}";
  fs::create_symlink(dir_ + "/plain.json", dir_ + "/link.json");
  ASSERT_EQ(mkfifo((dir_ + "/fifo.json").c_str(), 0600), 0);  // no writer: an open that waited would hang here
  fs::create_directory(dir_ + "/dir.json");
  Result<UniqueFd> dir = OpenDir(dir_);
  ASSERT_TRUE(dir) << dir.error().Text();
  const std::pair<const char*, const char*> refused[] = {
      {"link.json", ": a symbolic link is not followed"},
      {"fifo.json", ": not a regular file"},
      {"dir.json", ": not a regular file"},
      {"gone.json", ": no such file or directory"},
      {"..", ": invalid argument"},
  };
  for (const auto& [name, why] : refused) {
    Result<OpenedFile> f = OpenFileAt(dir->Get(), name, "shown/" + std::string(name));
    ASSERT_FALSE(f) << name;
    EXPECT_EQ(f.error().Text(), "open shown/" + std::string(name) + why);
  }
  Result<OpenedFile> f = OpenRegularFile(dir_ + "/plain.json");
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->size, 2u);
  EXPECT_EQ(*ReadOpened(*f, "p", 100), "{}");
}

TEST_F(DirFd, ReadOpenedHoldsNoMoreThanItsLimit) {
  const std::string p = dir_ + "/f";
  auto open = [&] {
    Result<OpenedFile> f = OpenRegularFile(p);
    EXPECT_TRUE(f);
    return std::move(*f);
  };
  std::ofstream(p) << std::string(1000, 'a');
  EXPECT_EQ(ReadOpened(open(), "f", 1000)->size(), 1000u);
  EXPECT_EQ(ReadOpened(open(), "f", 999).error().Text(), "read f: file is larger than 999 bytes");
  // A sparse file far above the limit fails at once, without being read.
  ASSERT_EQ(truncate(p.c_str(), off_t(1) << 40), 0);
  EXPECT_EQ(ReadOpened(open(), "f", 16 << 20).error().Text(), "read f: file is larger than 16 MiB");
  // A file that grows past the limit after its size was taken.
  ASSERT_EQ(truncate(p.c_str(), 10), 0);
  OpenedFile grown = open();
  ASSERT_EQ(truncate(p.c_str(), 5000), 0);
  EXPECT_EQ(ReadOpened(grown, "f", 4096).error().Text(), "read f: file is larger than 4096 bytes");
  ASSERT_EQ(truncate(p.c_str(), 10), 0);
  OpenedFile within = open();
  ASSERT_EQ(truncate(p.c_str(), 3000), 0);
  Result<std::string> all = ReadOpened(within, "f", 4096);
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(all->size(), 3000u);
}

TEST_F(DirFd, FollowsOnlyLinksRootOwns) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  fs::create_directories(dir_ + "/real/sub");
  fs::create_directories(dir_ + "/user");
  Link(dir_ + "/real", dir_ + "/by-root", 0);
  Link("real/sub", dir_ + "/relative", 0);
  Link(dir_ + "/real", dir_ + "/user/by-user", 1000);
  Link(dir_ + "/user/by-user", dir_ + "/chain", 0);  // root's link to the user's link

  EXPECT_TRUE(OpenDir(dir_ + "/by-root/sub"));
  EXPECT_TRUE(OpenDir(dir_ + "/relative"));
  ASSERT_TRUE(OpenDir(dir_ + "/by-root/made/deeper", true));
  EXPECT_TRUE(fs::is_directory(dir_ + "/real/made/deeper"));

  for (const std::string& path : {dir_ + "/user/by-user", dir_ + "/user/by-user/sub", dir_ + "/chain/x"}) {
    Result<UniqueFd> d = OpenDir(path, true);
    ASSERT_FALSE(d) << path;
    EXPECT_EQ(d.error().Text(), "mkdir " + dir_ + "/user/by-user: a symbolic link owned by uid 1000 is not followed");
  }
  EXPECT_FALSE(fs::exists(dir_ + "/real/x"));
}

// A link root owns is followed only from a directory no one but root may
// write: where a user may write, root's link may have been put there by a
// hard link (protected_hardlinks off).
TEST_F(DirFd, FollowsRootsLinksOnlyFromDirectoriesOthersCannotWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  fs::create_directories(dir_ + "/real");
  struct Case {
    const char* holder;
    uid_t owner;
    mode_t mode;
    bool followed;
  };
  const Case cases[] = {
      {"root-0755", 0, 0755, true},          {"root-0775", 0, 0775, false},    {"root-0757", 0, 0757, false},
      {"root-sticky-1777", 0, 01777, false}, {"user-0755", 1000, 0755, false},
  };
  for (const Case& c : cases) {
    const std::string holder = dir_ + "/" + c.holder;
    fs::create_directory(holder);
    ASSERT_EQ(chown(holder.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(chmod(holder.c_str(), c.mode), 0);
    Link(dir_ + "/real", holder + "/link", 0);
    Result<UniqueFd> d = OpenDir(holder + "/link/made", true);
    EXPECT_EQ(static_cast<bool>(d), c.followed) << c.holder;
    if (!d) {
      EXPECT_EQ(d.error().Text(),
                "mkdir " + holder + "/link: a symbolic link in a directory that others may write is not followed");
    }
    EXPECT_EQ(fs::exists(dir_ + "/real/made"), c.followed) << c.holder;
    fs::remove_all(dir_ + "/real/made");
  }
}

// The directory reached needs search permission only: one that may be
// written and searched but not read is still held.
TEST_F(DirFd, HoldsADirectoryThatCannotBeRead) {
  ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);  // nobody may pass through
  fs::create_directory(dir_ + "/wx");
  std::ofstream(dir_ + "/wx/f") << "x";
  ASSERT_EQ(chmod((dir_ + "/wx").c_str(), 0333), 0);
  pid_t child = fork();
  if (child == 0) {  // as nobody, whom no capability lets read the directory
    bool ok = setgid(65534) == 0 && setuid(65534) == 0;
    Result<UniqueFd> d = OpenDir(dir_ + "/wx");
    ok = ok && d && ::openat(d->Get(), ".", O_RDONLY | O_DIRECTORY) < 0 && errno == EACCES;
    ok = ok && mkdirat(d->Get(), "made", 0700) == 0;
    _exit(ok ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(fs::is_directory(dir_ + "/wx/made"));
}

// A file with another name is read only when the directory's owner owns
// it: a hard link to someone else's file is refused.
TEST_F(DirFd, HardLinkedFilesOfAnotherOwnerAreNotRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
  const std::string user = dir_ + "/user";
  fs::create_directory(user);
  ASSERT_EQ(chown(user.c_str(), 1000, 1000), 0);
  struct Case {
    const char* name;
    uid_t owner;
    bool linked;
    bool read;
  };
  const Case cases[] = {
      {"users-own-linked", 1000, true, true},
      {"others-single", 2000, false, true},
      {"others-linked", 2000, true, false},
      {"roots-linked", 0, true, false},
  };
  for (const Case& c : cases) {
    const std::string p = user + "/" + c.name;
    std::ofstream(p) << "x";
    ASSERT_EQ(chown(p.c_str(), c.owner, c.owner), 0);
    if (c.linked) fs::create_hard_link(p, dir_ + "/" + c.name);
  }
  Result<UniqueFd> dir = OpenDir(user);
  ASSERT_TRUE(dir);
  for (const Case& c : cases) {
    Result<OpenedFile> f = OpenFileAt(dir->Get(), c.name, c.name);
    EXPECT_EQ(static_cast<bool>(f), c.read) << c.name;
    if (!f) {
      EXPECT_EQ(f.error().Text(), std::string("open ") + c.name + ": has other names and another owner; not read");
    }
  }
}

}  // namespace
}  // namespace yorv
