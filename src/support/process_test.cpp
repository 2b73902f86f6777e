#include "support/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace yorv {
namespace {

std::string Slurp(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(RunProcess, Outcomes) {
  EXPECT_FALSE(RunProcess("true", {}, ChildOutput::kDiscarded));
  EXPECT_EQ(RunProcess("false", {}, ChildOutput::kDiscarded).Text(), "exit status 1");
  EXPECT_EQ(RunProcess("sh", {"-c", "exit 22"}, ChildOutput::kDiscarded).Text(), "exit status 22");
  EXPECT_EQ(RunProcess("sh", {"-c", "kill -9 $$"}, ChildOutput::kDiscarded).Text(), "signal: killed");
  EXPECT_EQ(RunProcess("no-such-program-yorv", {}, ChildOutput::kDiscarded).Text(),
            "no-such-program-yorv: executable file not found in PATH");
}

TEST(RunProcess, ArgumentsAreAListAndStdinIsNull) {
  char tmpl[] = "/tmp/yorv-proc-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // A shell metacharacter in an argument reaches the child as plain text.
  ASSERT_FALSE(RunProcess("sh",
                          {"-c", "printf '%s|' \"$@\" > \"$0\"; readlink /proc/self/fd/0 >> \"$0\"; "
                                 "o=$(readlink /proc/$$/fd/1); echo \"$o\" >> \"$0\"",
                           dir + "/out", "a b", "$(touch " + dir + "/pwned)", ";"},
                          ChildOutput::kDiscarded));
  EXPECT_EQ(Slurp(dir + "/out"), "a b|$(touch " + dir + "/pwned)|;|/dev/null\n/dev/null\n");
  EXPECT_FALSE(std::filesystem::exists(dir + "/pwned"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace yorv
