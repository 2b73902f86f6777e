// The quarantine copy through the real binary, against what the ordinary
// user (uid 1000) who owns the watched and quarantine directories, or
// another account writing there, can arrange: sparse and dense files on a
// small file system with a root reserve, files of another owner, hard links
// (made by root here, standing in for a system where protected_hardlinks
// is off), and copies that take long.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "fuse_file.h"
#include "http_server.h"
#include "sandbox.h"

namespace yorv::e2e {
namespace {

namespace fs = std::filesystem;
constexpr auto npos = std::string::npos;

const char kKey[] = "key-3c0ffee5a1b2";
const char kSecret[] = "SECRET-8812";

// One daemon in a sandbox of its own; json/ and quarantine/ belong to the
// user, in a directory anyone may write.
struct Node {
  Sandbox sb;
  const std::string json = sb.UserDir("json");
  const std::string quarantine = sb.UserDir("quarantine");
  std::unique_ptr<Daemon> d;

  // `setup`: shell run as root in the daemon's mount namespace before it
  // starts (see RunOptions).
  bool Start(const std::string& base, const std::string& setup = "") {
    sb.WriteConfig(std::string("{\"api_key\":\"") + kKey + "\",\"api_url\":\"" + base + "\",\"json_dir\":\"" + json +
                   "\",\"quarantine_dir\":\"" + quarantine + "\"}");
    RunOptions opts;
    opts.setup = setup;
    d = sb.Start({"daemon"}, opts);
    return d->WaitForLine("msg=\"File watcher started\"", 20s);
  }
  // `shell` as the user, from the data directory.
  void User(const std::string& shell) { ASSERT_EQ(sb.AsUser("cd " + sb.DataDir() + " && " + shell), 0) << shell; }
  bool Copied(const std::string& name) {
    return d->WaitForLine("msg=\"Copied failed file to quarantine\" file=" + json + "/" + name, 60s);
  }
  // The one record of a failed copy of `name`, or "".
  std::string CopyFailure(const std::string& name) {
    if (!d->WaitForLine("msg=\"Failed to copy file to quarantine\" file=" + json + "/" + name + " ", 60s)) return "";
    return d->LinesWith("msg=\"Failed to copy file to quarantine\" file=" + json + "/" + name + " ")[0];
  }
  // What the daemon sees at `path`: its mounts are its own.
  std::string Seen(const std::string& path) const { return "/proc/" + std::to_string(d->Pid()) + "/root" + path; }
  // Runs `shell` with /bin/sh in the daemon's mount namespace, as root;
  // returns its exit status.
  int InDaemonMounts(const std::string& shell) const {
    const std::string ns = "/proc/" + std::to_string(d->Pid()) + "/ns/mnt";
    const std::string dir = sb.DataDir();
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* const env[] = {path, nullptr};
    pid_t child = fork();
    if (child == 0) {
      int fd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNS) != 0 || chdir(dir.c_str()) != 0) _exit(126);
      execle("/bin/sh", "sh", "-c", shell.c_str(), static_cast<char*>(nullptr), env);
      _exit(127);
    }
    int st = -1;
    waitpid(child, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  ~Node() {
    if (d) {
      EXPECT_EQ(d->Output().find(kKey), npos) << "the key was logged";
    }
  }
};

std::string AsUserIn(const std::string& shell) {
  return "/usr/bin/setpriv --reuid=" + std::to_string(kUserUid) + " --regid=" + std::to_string(kUserGid) +
         " --clear-groups -- /bin/sh -c '" + shell + "'";
}

HttpReply Refuse(const HttpExchange&, size_t) {
  HttpReply r;
  r.status = 500;
  return r;
}

bool AnyBodyHas(const TestHttpServer& server, const std::string& needle) {
  for (const HttpExchange& ex : server.Requests()) {
    if (ex.body.find(needle) != npos) return true;
  }
  return false;
}

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

class QuarantineE2E : public ::testing::Test {
 protected:
  void SetUp() override { YORV_REQUIRE_SANDBOX(); }
};

// A 64 MiB ext4 with 40 % kept for root, mounted as the quarantine (before
// the daemon starts: its confinement holds the directory there at start)
// with about 4 MiB left to ordinary users. A sparse 50 MiB file (no block of the
// user's) is copied with its holes; a dense 20 MiB one would need root's
// reserve and is refused; the reserve stays whole, and no temporary file
// is left.
TEST_F(QuarantineE2E, CopiesKeepHolesAndLeaveRootsReserve) {
  TestHttpServer server(Refuse);
  Node n;
  const std::string q = n.quarantine;
  ASSERT_TRUE(n.Start(server.Base(),
                      "truncate -s 64M disk.img && mkfs.ext4 -q -F -m 40 disk.img && "
                      "mount -o loop disk.img " +
                          q + " && chown 1000:1000 " + q))
      << n.d->Output();
  // The user fills what is theirs, then gives back 4 MiB.
  n.InDaemonMounts(AsUserIn("dd if=/dev/zero of=" + q + "/fill bs=1M 2>/dev/null; truncate -s -4M " + q + "/fill"));
  struct statvfs before;
  ASSERT_EQ(statvfs(n.Seen(q).c_str(), &before), 0);
  ASSERT_GT(before.f_bavail, 0u);
  ASSERT_LT(before.f_bavail * before.f_frsize, 8u << 20);
  const fsblkcnt_t reserve = before.f_bfree - before.f_bavail;
  ASSERT_GT(reserve * before.f_frsize, 20u << 20);

  n.User("truncate -s 50M json/sparse.json && head -c 20M /dev/zero > json/dense.json");
  ASSERT_TRUE(n.Copied("sparse.json")) << n.d->Output();
  const std::string refused = n.CopyFailure("dense.json");
  EXPECT_NE(refused.find("error=\"copy to " + q +
                         "/dense.json: 20971520 bytes do not fit in the space left to "
                         "ordinary users ("),
            npos)
      << n.d->Output();
  EXPECT_NE(refused.find("); the space reserved for root is not used\""), npos) << refused;

  struct stat copy;
  ASSERT_EQ(stat(n.Seen(q + "/sparse.json").c_str(), &copy), 0);
  EXPECT_EQ(copy.st_size, 50 << 20);
  EXPECT_LT(copy.st_blocks * 512, 1 << 20) << "the holes were written";
  struct statvfs after;
  ASSERT_EQ(statvfs(n.Seen(q).c_str(), &after), 0);
  EXPECT_GE(after.f_bfree, reserve) << "root's reserve was taken";
  EXPECT_GT(after.f_bavail, 0u);
  EXPECT_EQ(Names(n.Seen(q)), (std::set<std::string>{"lost+found", "fill", "sparse.json"}));
}

// A 0600 file of another account (uid 2000) in the user's directory: its
// copy keeps that owner and mode, so the user, who could not read it, cannot
// read the copy either. A hard link to a root-only file is neither read,
// sent nor copied. In a second daemon the quarantine directory is replaced
// by a hard link to a root-owned link to /etc: it is not followed.
TEST_F(QuarantineE2E, CopiesWidenNothingAndHardLinksLeadNowhere) {
  TestHttpServer server(Refuse);
  Node a, b;
  const std::string root_only = a.sb.DataDir() + "/root-only";
  WriteText(root_only, std::string("{\"casenumber\":\"") + kSecret + "\"}", 0600);
  const std::string root_links = b.sb.DataDir() + "/root-links";
  fs::create_directory(root_links);
  fs::create_symlink("/etc", root_links + "/etc");
  ASSERT_TRUE(a.Start(server.Base()));
  ASSERT_TRUE(b.Start(server.Base()));

  const std::string scanned = a.json + "/scanned.json";
  WriteText(scanned, "{\"casenumber\":\"scan\"}", 0600);
  ASSERT_EQ(chown(scanned.c_str(), 2000, 2000), 0);
  const std::string linked = a.json + "/linked.json";
  ASSERT_EQ(link(root_only.c_str(), linked.c_str()), 0);
  b.User("mv quarantine quarantine.old");
  ASSERT_EQ(linkat(AT_FDCWD, (root_links + "/etc").c_str(), AT_FDCWD, b.quarantine.c_str(), 0), 0);
  b.User("printf '{\"casenumber\":\"etc\"}' > json/etc.json");

  ASSERT_TRUE(a.Copied("scanned.json")) << a.d->Output();
  struct stat st;
  ASSERT_EQ(lstat((a.quarantine + "/scanned.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 2000u);
  EXPECT_EQ(st.st_gid, 2000u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(a.sb.AsUser("cat " + a.quarantine + "/scanned.json"), 0) << "the user reads the copy";

  const std::string why = "open " + linked + ": has other names and another owner; not read";
  EXPECT_NE(a.CopyFailure("linked.json").find("error=\"" + why + "\""), npos) << a.d->Output();
  const auto warns = a.d->LinesWith("msg=\"Upload attempt failed\" file=" + linked + " ");
  ASSERT_EQ(warns.size(), 5u) << a.d->Output();
  for (const std::string& w : warns) EXPECT_NE(w.find("error=\"" + why + "\""), npos) << w;
  EXPECT_FALSE(Exists(a.quarantine + "/linked.json"));
  EXPECT_FALSE(AnyBodyHas(server, kSecret));

  ASSERT_TRUE(b.d->WaitForLine("msg=\"Failed to create quarantine directory\"", 60s)) << b.d->Output();
  EXPECT_EQ(b.d->LinesWith("level=ERROR msg=\"Failed to create quarantine directory\" dir=" + b.quarantine +
                           " error=\"mkdir " + b.quarantine +
                           ": a symbolic link in a directory that others may write is not followed\"")
                .size(),
            1u)
      << b.d->Output();
  EXPECT_FALSE(Exists(b.sb.EtcDir() + "/etc.json")) << "written into /etc";
}

// Two copies that take long (64 MiB each from a file system that answers
// each read after 50 ms) hold up no other file; SIGTERM cuts them short,
// the daemon ends at once, and no temporary file is left.
TEST_F(QuarantineE2E, LongCopiesHoldUpNoFileAndEndOnShutdown) {
  TestHttpServer server;
  Node n;
  ASSERT_TRUE(n.Start(server.Base()));
  std::vector<std::unique_ptr<FuseFile>> slow;
  for (const char* name : {"slow1.json", "slow2.json"}) {
    WriteText(n.json + "/" + name, "{}");  // its event arms the trigger; the mount comes before it fires
    slow.push_back(std::make_unique<FuseFile>(n.d->Pid(), n.json + "/" + name, 64u << 20, 50ms));
    if (!slow.back()->Mounted()) {
      if (SkipsFail()) FAIL() << "cannot mount a FUSE file system here";
      GTEST_SKIP() << "cannot mount a FUSE file system here";
    }
  }
  for (const char* name : {"slow1.json", "slow2.json"}) {
    ASSERT_TRUE(
        n.d->WaitForLine("msg=\"Failed to upload file after multiple retries\" file=" + n.json + "/" + name, 60s))
        << n.d->Output();
  }
  for (int i = 0; i < 100 && slow[0]->Reads() + slow[1]->Reads() == 0; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GT(slow[0]->Reads() + slow[1]->Reads(), 0) << "a copy is under way";

  n.User("printf '{\"casenumber\":\"good\"}' > json/good.json");
  EXPECT_TRUE(n.d->WaitForLine("msg=\"Upload finished\" file=" + n.json + "/good.json", 10s)) << n.d->Output();
  EXPECT_TRUE(n.d->LinesWith("msg=\"Copied failed file to quarantine\"").empty()) << "the copies still run";

  n.d->Signal(SIGTERM);
  EXPECT_EQ(n.d->Wait(10s), 0) << n.d->Output();
  for (const char* name : {"slow1.json", "slow2.json"}) {
    EXPECT_EQ(n.d->LinesWith("level=ERROR msg=\"Failed to copy file to quarantine\" file=" + n.json + "/" + name +
                             " dest=" + n.quarantine + "/" + name + " error=\"copy to " + n.quarantine + "/" + name +
                             ": cut short by shutdown\"")
                  .size(),
              1u)
        << n.d->Output();
  }
  EXPECT_TRUE(fs::is_empty(n.quarantine)) << "a temporary file was left";
}

}  // namespace
}  // namespace yorv::e2e
