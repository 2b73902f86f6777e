#include "support/process.h"

#include <gtest/gtest.h>
#include <signal.h>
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

// A shell cannot undo a SIGPIPE it was started with ignored: it would stay
// ignored in a child of ours if the parent ignores it.
TEST(RunProcess, ChildGetsTheDefaultSigpipe) {
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old), 0);
  Error err = RunProcess("sh", {"-c", "kill -PIPE $$"}, ChildOutput::kDiscarded);
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(err.Text(), "signal: broken pipe");
}

TEST(RunProcess, ArgumentsAreAListAndStdinIsNull) {
  char tmpl[] = "/tmp/yorv-proc-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // A shell metacharacter in an argument reaches the child as plain text.
  ASSERT_FALSE(RunProcess("sh",
                          {"-c",
                           std::string("printf '%s|' \"$@\" > \"$0\"; readlink /proc/self/fd/0 >> \"$0\"; ") +
                               "o=$(readlink /proc/$$/fd/1); echo \"$o\" >> \"$0\"",
                           dir + "/out", "a b", "$(touch " + dir + "/pwned)", ";"},
                          ChildOutput::kDiscarded));
  EXPECT_EQ(Slurp(dir + "/out"), "a b|$(touch " + dir + "/pwned)|;|/dev/null\n/dev/null\n");
  EXPECT_FALSE(std::filesystem::exists(dir + "/pwned"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace yorv
