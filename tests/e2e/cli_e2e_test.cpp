// The command line through the real binary.
#include <gtest/gtest.h>

#include <filesystem>

#include "sandbox.h"

namespace yorv::e2e {
namespace {

TEST(CliE2E, RootHelpAndUsageErrors) {
  YORV_REQUIRE_SANDBOX();
  Sandbox sb;
  RunResult r = sb.Run({});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("A lightweight Raspberry Pi tool"), std::string::npos);
  EXPECT_NE(r.out.find("vantrel-yorv-connect, vqc, vtvqc, yorvc"), std::string::npos);
  EXPECT_EQ(r.err, "");

  r = sb.Run({"bogus"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("unknown command \"bogus\""), std::string::npos);

  r = sb.Run({"--version"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("unknown flag: --version"), std::string::npos);

  // The flag that the root rejects as unknown is known to update, where it takes a value, so the
  // message differs.
  r = sb.Run({"update", "--version"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("flag needs an argument: --version"), std::string::npos);
  EXPECT_TRUE(sb.Calls().empty()) << "update must not run";
}

TEST(CliE2E, VersionAndHelp) {
  YORV_REQUIRE_SANDBOX();
  Sandbox sb;
  RunResult r = sb.Run({"version", "extra", "words"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("yorv-connect Version: ")) << r.out;
  EXPECT_NE(r.out.find("\nArchitecture: linux/"), std::string::npos);
  // Two line feeds mean just the version and architecture lines, so the extra words are neither
  // echoed nor refused.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2);

  r = sb.Run({"help", "update"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("  yorv-connect update\n  yorv-connect update --version v1.2.3\n"), std::string::npos);
  EXPECT_NE(r.out.find("(default \"latest\")"), std::string::npos);
}

TEST(CliE2E, AliasNameBehavesLikeTheProgram) {
  YORV_REQUIRE_SANDBOX();
  Sandbox sb;
  const std::string link = sb.DataDir() + "/vqc";
  std::filesystem::create_symlink(YORV_BINARY_PATH, link);
  RunOptions opts;
  opts.binary = link;
  RunResult r = sb.Run({}, opts);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Usage:\n  yorv-connect [command]"), std::string::npos);
}

TEST(CliE2E, BashCompletionCompletesCommandNames) {
  YORV_REQUIRE_SANDBOX();
  Sandbox sb;
  RunResult r = sb.Run({"completion", "bash"});
  ASSERT_EQ(r.status, 0);
  WriteText(sb.DataDir() + "/comp.bash", r.out);
  // Bash's completion variables are set by hand: COMP_CWORD indexes the word being completed, so 1
  // selects "st" and the function must fill COMPREPLY with start, status and stop. Exit status 9
  // singles out a missing registration for the vqc alias.
  const std::string probe =
      "source " + sb.DataDir() +
      "/comp.bash\n"
      "complete -p vqc >/dev/null || exit 9\n"
      "COMP_WORDS=(yorv-connect st); COMP_CWORD=1; _yorv_connect; echo \"1:${COMPREPLY[*]}\"\n"
      "COMP_WORDS=(yorv-connect update --v); COMP_CWORD=2; _yorv_connect; echo \"2:${COMPREPLY[*]}\"\n"
      "COMP_WORDS=(yorv-connect help up); COMP_CWORD=2; _yorv_connect; echo \"3:${COMPREPLY[*]}\"\n";
  WriteText(sb.DataDir() + "/probe.bash", probe);
  RunOptions opts;
  opts.binary = "/bin/bash";
  r = sb.Run({sb.DataDir() + "/probe.bash"}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  // The exact match also catches candidates left over from an earlier call, since all three share
  // one shell and one COMPREPLY.
  EXPECT_EQ(r.out, "1:start status stop\n2:--version\n3:update\n");
}

}  // namespace
}  // namespace yorv::e2e
