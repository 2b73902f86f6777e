#include "cli/internal/man_page.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace yorv::cli {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Rendered {
  int status = -1;
  std::string text, warnings;
};

// The page as man shows it on an 80-column terminal, and what groff and
// man complain about.
Rendered Render(const std::string& page) {
  Rendered r;
  char dir[] = "/tmp/yorv-man-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return r;
  const std::string d = dir;
  std::ofstream(d + "/yorv-connect.1") << page;
  const std::string cmd = "cd " + d + " && LC_ALL=C.UTF-8 MANWIDTH=80 MANPAGER=cat PAGER=cat man --warnings -l " +
                          "yorv-connect.1 >out 2>err";
  const int raw = std::system(cmd.c_str());
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.text = ReadAll(d + "/out");
  r.warnings = ReadAll(d + "/err");
  std::filesystem::remove_all(d);
  return r;
}

class ManPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v man >/dev/null 2>&1") != 0) {
      // Under CI a test that cannot run fails (scripts/install-deps.sh installs man-db).
      if (const char* ci = std::getenv("CI"); ci != nullptr && *ci != '\0') FAIL() << "man is not installed";
      GTEST_SKIP() << "man is not installed";
    }
    page_template_ = ReadAll(YORV_MAN_TEMPLATE);
    ASSERT_FALSE(page_template_.empty());
  }
  std::string page_template_;
};

// The program's own page: every command, every flag and every example of
// the table is there, and man renders it without a warning.
TEST_F(ManPageTest, ShowsTheWholeTableWithoutWarnings) {
  const Tree tree = ProgramTree("");
  Rendered r = Render(ManPage(tree, page_template_, "yorv-connect v9.9.9"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.warnings, "");
  for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "CONFIGURATION", "SIGNED UPDATES", "FILES",
                              "ENVIRONMENT", "EXIT STATUS", "RECORDS", "SECURITY"}) {
    EXPECT_NE(r.text.find("\n" + std::string(section) + "\n"), std::string::npos) << section;
  }
  EXPECT_NE(r.text.find("yorv-connect v9.9.9"), std::string::npos);
  // An item's tag starts a line, the description after it or below it.
  auto item = [&](const std::string& tag) {
    for (char after : {' ', '\n'}) {
      if (r.text.find("\n       " + tag + after) != std::string::npos) return true;
    }
    return false;
  };
  for (const char* tag : {"completion SHELL", "help [command]"}) EXPECT_TRUE(item(tag)) << tag;
  for (const Command& c : tree.commands) {
    EXPECT_TRUE(item(c.name + c.args)) << c.name;
    EXPECT_NE(r.text.find(tree.name + " " + c.name), std::string::npos) << c.name << " in the synopsis";
    EXPECT_NE(r.text.find(c.short_desc.substr(0, 30)), std::string::npos) << c.name;
    for (const Flag& f : c.flags) {
      EXPECT_NE(r.text.find("--" + f.name), std::string::npos) << c.name << " --" << f.name;
      EXPECT_NE(r.text.find(f.help.substr(0, 30)), std::string::npos) << c.name << " --" << f.name;
    }
    std::istringstream lines(c.example);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_NE(r.text.find(line.substr(line.find_first_not_of(' '))), std::string::npos) << line;
    }
  }
  for (const std::string& alias : tree.aliases) EXPECT_NE(r.text.find(alias), std::string::npos) << alias;
  for (const char* key : {"api_key", "api_url", "json_dir", "pdf_dir", "quarantine_dir", "catch_up"}) {
    EXPECT_TRUE(item(key)) << key;
  }
}

// Text from the table that roff would read as requests or escapes comes
// out as it was written.
TEST_F(ManPageTest, TableTextIsNeverRoff) {
  Tree tree;
  tree.name = "yorv-connect";
  tree.commands.push_back(Command{"odd",
                                  "Reads C:\\fBtemp and -x flags",
                                  "  .TH not a request\n  'also not\n  a \\\\ b",
                                  {{"dry-run", ".br stays text", "", "bool"}},
                                  nullptr});
  Rendered r = Render(ManPage(tree, page_template_, "v1"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.warnings, "");
  for (const char* shown : {"Reads C:\\fBtemp and -x flags.", ".TH not a request", "'also not", "a \\\\ b",
                            ".br stays text.", "odd [--dry-run]"}) {
    EXPECT_NE(r.text.find(shown), std::string::npos) << shown << "\n" << r.text;
  }
}

}  // namespace
}  // namespace yorv::cli
