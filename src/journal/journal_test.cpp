/*
 * Checks the journal's line format, its file on disk and StampAt. The line test calls JournalLine
 * and ParseJournalLine directly; the others work on real files below a temporary directory, and
 * several write through one Journal, then open a second on the same directory to see what reached
 * the disk. An Error is true on failure, so ASSERT_FALSE around Append or Compact means the call
 * succeeded. JournalLine also builds expected file contents, so those checks rest on the line
 * test.
 */
#include "journal/journal.h"
#include "journal/internal/journal_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

namespace yorv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets its own root. dir_ lies two levels below it and does not exist until Open or
// SetContent creates it.
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/yorv-journal-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/state/yorv-connect";
  }
  void TearDown() override { fs::remove_all(root_); }

  // A failed open is recorded but does not stop the test, and yields null; a test that goes on to
  // use the result must expect success.
  std::unique_ptr<Journal> Open() {
    Result<std::unique_ptr<Journal>> j = Journal::Open(dir_);
    EXPECT_TRUE(j) << j.error().Text();
    return j ? std::move(*j) : nullptr;
  }
  std::string Content() {
    std::ifstream in(dir_ + "/finished", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void SetContent(const std::string& text) {
    fs::create_directories(dir_);
    // Open accepts only a directory of mode 0700, while create_directories leaves the mode to the
    // umask.
    fs::permissions(dir_, fs::perms::owner_all);
    std::ofstream(dir_ + "/finished", std::ios::binary) << text;
  }

  std::string root_, dir_;
};

TEST(JournalLine, RoundTripAndDamage) {
  const std::string names[] = {"/j/a.json", "/j/tab\there", "/j/line\nfeed", "/j/back\\slash\\t", "/j/\xFF\x01 x.PDF"};
  for (const std::string& name : names) {
    // The size needs more than 32 bits and the time lies before the epoch, so a narrowed or
    // unsigned field would not come back equal.
    const FileStamp stamp{123456789012, -5};
    const std::string line = JournalLine(name, stamp);
    ASSERT_TRUE(line.ends_with('\n'));
    // A raw line feed from the third name would split the record in two; only the terminator may
    // remain.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    auto back = ParseJournalLine(line);
    ASSERT_TRUE(back) << line;
    EXPECT_EQ(back->first, name);
    EXPECT_EQ(back->second, stamp);
    // Any single changed byte, or a cut anywhere, is caught.
    for (size_t i = 0; i + 1 < line.size(); ++i) {
      std::string bad = line;
      // Flipping one bit can leave a well-formed record, such as "1" becoming "5" or the CRC digit
      // "a" becoming "e", so the CRC comparison has to catch it.
      bad[i] = static_cast<char>(bad[i] ^ 0x04);
      EXPECT_FALSE(ParseJournalLine(bad)) << "byte " << i << " of " << line;
      EXPECT_FALSE(ParseJournalLine(line.substr(0, i))) << "cut at " << i << " of " << line;
    }
  }
  const std::string line = JournalLine("/a", {7, 8});
  EXPECT_TRUE(line.starts_with("/a\t7\t8\t")) << line;
  // Path, two numbers and three tabs take 7 bytes, the CRC digits bytes 7 to 14, and the line feed
  // is byte 15, 16 in all.
  EXPECT_EQ(line.size(), 16u) << line;
  EXPECT_EQ(line.find_first_not_of("0123456789abcdef", 7), 15u) << line;
}

TEST_F(JournalTest, FirstOpenCreatesAPrivateDirectoryAndNoFile) {
  // With no umask to strip bits, the 0700 checked below must come from Open itself. The umask
  // belongs to the whole process, so it is put back at once.
  mode_t old = umask(0);
  auto j = Open();
  umask(old);
  ASSERT_TRUE(j);
  EXPECT_FALSE(j->Existed());
  EXPECT_EQ(fs::status(dir_).permissions(), fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(dir_ + "/finished")) << "a first start that fails before its baseline stays a first start";
}

TEST_F(JournalTest, LaterRecordsWinAndSurviveReopening) {
  auto j = Open();
  ASSERT_FALSE(j->Append({{"/j/a.json", {1, 10}}, {"/j/b\tc.json", {2, 20}}}));
  ASSERT_FALSE(j->Append({{"/j/a.json", {3, 30}}}));
  EXPECT_TRUE(j->Finished("/j/a.json", {3, 30}));
  EXPECT_FALSE(j->Finished("/j/a.json", {1, 10}));

  // The new Journal is read before the assignment destroys the old one, so what it finds was
  // written by Append and not by a destructor.
  j = Open();
  EXPECT_TRUE(j->Existed());
  EXPECT_EQ(j->Damaged(), 0u);
  EXPECT_EQ(j->Entries(), 2u);
  EXPECT_EQ(j->Find("/j/a.json"), (FileStamp{3, 30}));
  EXPECT_EQ(j->Find("/j/b\tc.json"), (FileStamp{2, 20}));
  EXPECT_FALSE(j->Find("/j/c.json"));
  EXPECT_EQ((fs::status(dir_ + "/finished").permissions() & fs::perms::all), fs::perms(0600));
}

TEST_F(JournalTest, TornOrDamagedRecordsAreSkippedAndCutBeforeTheNextAppend) {
  const std::string good = JournalLine("/j/a.json", {1, 1}) + JournalLine("/j/b.json", {2, 2});
  std::string damaged = JournalLine("/j/x.json", {9, 9});
  // Turns the path into /j/y.json under the CRC of /j/x.json; neither name may show up as an
  // entry.
  damaged[3] = 'y';
  // Twelve bytes keep the path, its tab, the size and the second tab, with no time, CRC or line
  // feed.
  const std::string torn = JournalLine("/j/c.json", {3, 3}).substr(0, 12);
  SetContent(good + damaged + JournalLine("/j/d.json", {4, 4}) + torn);

  auto j = Open();
  EXPECT_EQ(j->Damaged(), 2u);
  EXPECT_EQ(j->Entries(), 3u);
  EXPECT_FALSE(j->Find("/j/c.json"));
  EXPECT_FALSE(j->Find("/j/x.json"));
  EXPECT_FALSE(j->Find("/j/y.json"));
  ASSERT_FALSE(j->Append({{"/j/e.json", {5, 5}}}));

  // The append had to cut the torn tail first; otherwise e's record would have joined it on one
  // line and been lost with it.
  j = Open();
  EXPECT_EQ(j->Damaged(), 1u) << "the torn tail is gone; the damaged middle line stays until compaction";
  EXPECT_EQ(j->Find("/j/e.json"), (FileStamp{5, 5}));
  EXPECT_EQ(j->Entries(), 4u);
}

TEST_F(JournalTest, CompactionKeepsOnlyWantedEntriesInOneRewrite) {
  auto j = Open();
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 50; ++i) {
      ASSERT_FALSE(j->Append({{"/j/" + std::to_string(i) + ".json", {uint64_t(round), i}}}));
    }
  }
  const auto before = fs::file_size(dir_ + "/finished");
  // Paths compare as strings, so "/j/10.json" sorts before "/j/2" and "/j/2.json" after it.
  ASSERT_FALSE(j->Compact([](const std::string& p) { return p < "/j/2"; }));  // 0, 1, 10..19
  EXPECT_EQ(j->Entries(), 12u);
  const auto after = fs::file_size(dir_ + "/finished");
  // The 150 appended lines take 3690 bytes and the 12 kept ones 296, so the tenfold margin holds
  // only if superseded lines go as well.
  EXPECT_LT(after * 10, before);
  ASSERT_FALSE(j->Append({{"/j/new.json", {1, 1}}}));

  j = Open();
  EXPECT_EQ(j->Damaged(), 0u);
  EXPECT_EQ(j->Entries(), 13u);
  EXPECT_EQ(j->Find("/j/15.json"), (FileStamp{2, 15}));
  EXPECT_FALSE(j->Find("/j/25.json"));
  EXPECT_TRUE(j->Find("/j/new.json"));
  // The temporary file of the rewrite must not be left behind.
  for (auto& e : fs::directory_iterator(dir_)) EXPECT_EQ(e.path().filename(), "finished");

  // The first baseline: remembered entries reach the file only by compaction.
  fs::remove(dir_ + "/finished");
  j = Open();
  EXPECT_FALSE(j->Existed());
  j->Remember("/j/old.json", {7, 7});
  ASSERT_FALSE(j->Compact([](const std::string&) { return true; }));
  EXPECT_EQ(Content(), JournalLine("/j/old.json", {7, 7}));
}

// The lookups a scan makes, and the forgets of the event thread, go on
// while a compaction checks its entries.
TEST_F(JournalTest, LookupsDoNotWaitForACompaction) {
  auto j = Open();
  ASSERT_FALSE(j->Append({{"/j/a.json", {1, 1}}, {"/j/b.json", {2, 2}}}));
  std::vector<bool> answered;
  // The destructor of a future from std::async waits for its task. Destroyed inside the callback,
  // it would hang the test if a lookup were blocked by the compaction; out here, the five-second
  // wait gives a false answer instead.
  std::vector<std::future<void>> lookups;  // outlive the compaction whatever happens
  ASSERT_FALSE(j->Compact([&](const std::string& path) {
    lookups.push_back(std::async(std::launch::async, [&] {
      j->Forget("/j/b.json");
      j->Find("/j/a.json");
    }));
    answered.push_back(lookups.back().wait_for(5s) == std::future_status::ready);
    return path == "/j/a.json";
  }));
  // b is forgotten while a is being checked, yet is still checked itself: both paths were taken
  // from the map before the first callback.
  EXPECT_EQ(answered, (std::vector<bool>{true, true}));
  EXPECT_EQ(j->Entries(), 1u);
  EXPECT_EQ(Content(), JournalLine("/j/a.json", {1, 1}));
}

// A full disk, as a file-size limit: the failed append leaves no partial
// record, the failed compaction leaves the old file, and writing goes on once
// there is room.
TEST_F(JournalTest, FullDiskLeavesWholeRecords) {
  auto j = Open();
  ASSERT_FALSE(j->Append({{"/j/a.json", {1, 1}}}));
  const std::string before = Content();

  struct sigaction ign {
  }, old{};
  // Writing past the limit raises SIGXFSZ, which ends the process by default; ignored, the write
  // fails with EFBIG instead.
  ign.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ign, &old);
  struct rlimit saved;
  getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit tight = saved;
  // The file holds 23 bytes, so the limit is 43. The next record needs 122: part of it fits, and
  // that part must be cut off again. Only the soft limit is lowered, so it can be raised back.
  tight.rlim_cur = before.size() + 20;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  Error append = j->Append({{"/j/" + std::string(100, 'b') + ".json", {2, 2}}});
  Error compact = j->Compact([](const std::string&) { return true; });
  // The limit covers the whole process, so both results are kept and checked only after it is
  // lifted.
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &old, nullptr);

  EXPECT_NE(append.Text().find("write " + dir_ + "/finished: "), std::string::npos) << append.Text();
  EXPECT_TRUE(compact) << "the rewrite holds more than the limit";
  EXPECT_EQ(Content(), before);
  EXPECT_TRUE(j->Find("/j/" + std::string(100, 'b') + ".json")) << "remembered for this run";

  ASSERT_FALSE(j->Append({{"/j/c.json", {3, 3}}}));
  j = Open();
  EXPECT_EQ(j->Damaged(), 0u);
  // Only a and c: the long path was remembered in memory but never reached the file.
  EXPECT_EQ(j->Entries(), 2u);
  EXPECT_TRUE(j->Find("/j/c.json"));
  for (auto& e : fs::directory_iterator(dir_)) EXPECT_EQ(e.path().filename(), "finished");
}

TEST_F(JournalTest, StampOfRegularFilesOnly) {
  const std::string f = root_ + "/f.json";
  // The temporary stream closes at the end of this statement, so no later write can move the time
  // set below.
  std::ofstream(f) << "12345";
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  Result<FileStamp> s = StampAt(AT_FDCWD, f);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (FileStamp{5, 1700000000123456789}));
  fs::create_symlink(f, root_ + "/link.json");
  mkfifo((root_ + "/fifo.json").c_str(), 0644);
  // The empty name leaves root_ itself, which covers the case of a directory.
  for (const char* name : {"/link.json", "/fifo.json", "/missing.json", ""}) {
    EXPECT_FALSE(StampAt(AT_FDCWD, root_ + name)) << name;
  }
}

}  // namespace
}  // namespace yorv
