// `update` through the real binary, built with a registry of the tests' own,
// with a stand-in curl that plays the registry and a stand-in systemctl.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "hidden_tools.h"
#include "sandbox.h"

namespace yorv::e2e {
namespace {

namespace fs = std::filesystem;

const char kOldProgram[] = "old program bytes";

// The stand-in curl copies `source` to the file named by -o/--output.
std::string CurlCopies(const std::string& source) {
  return "out=; prev=; for a in \"$@\"; do case \"$prev\" in -o|--output) out=$a;; esac; prev=$a; done\n"
         "cp '" + source + "' \"$out\" || exit 23";
}

class UpdateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    YORV_REQUIRE_SANDBOX();
    // The architecture name the binary was built for.
    RunResult v = Sandbox().Run({"version"});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(v.out, m, std::regex("Architecture: linux/(\\S+)"))) << v.out;
    arch_ = m[1];
  }
  static RunOptions Opts() {
    RunOptions o;
    o.binary = YORV_REGISTRY_BINARY;
    return o;
  }
  std::string Installed(const Sandbox& sb) const { return sb.BinDir() + "/yorv-connect"; }
  std::string Temp(const Sandbox& sb) const { return sb.BinDir() + "/yorv-connect.tmp"; }
  std::string FirstLine(const std::string& version) const {
    return "Downloading version " + version + " for architecture " + arch_ + "...\n";
  }
  std::string arch_;
};

TEST_F(UpdateE2E, DownloadAddressAndCurlArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string version;
  } cases[] = {
      {{"update"}, "latest"},
      {{"update", "--version", ""}, "latest"},
      {{"update", "--version", "1.2.3"}, "1.2.3"},
      {{"update", "--version=v1.2.3"}, "v1.2.3"},
      // Never a pattern of several addresses for curl.
      {{"update", "--version", "v[1-3]"}, "v[1-3]"},
      {{"update", "--version", "{nope,good}"}, "{nope,good}"},
  };
  for (const Case& c : cases) {
    Sandbox sb;
    sb.SetStub("curl", "exit 22");
    RunResult r = sb.Run(c.args, Opts());
    EXPECT_EQ(r.status, 0) << c.version;
    EXPECT_EQ(r.out, FirstLine(c.version) + "Download failed: exit status 22\n") << c.version;
    auto calls = sb.Calls();
    ASSERT_EQ(calls.size(), 1u) << c.version;
    const auto& a = calls[0].args;
    EXPECT_EQ(calls[0].program, "curl");
    EXPECT_TRUE(calls[0].stdin_is_null);
    ASSERT_GE(a.size(), 2u);
    EXPECT_EQ(a[a.size() - 2], "--") << "the address is never read as an option";
    EXPECT_EQ(a.back(), std::string(YORV_TEST_REGISTRY) + "/" + c.version + "/yorv-connect-" + arch_);
    auto has = [&](const std::string& opt, const std::string& val) {
      for (size_t i = 0; i + 1 < a.size(); ++i) {
        if (a[i] == opt && a[i + 1] == val) return true;
      }
      return false;
    };
    EXPECT_TRUE(has("--proto", "=https"));
    EXPECT_TRUE(has("--proto-redir", "=https"));
    EXPECT_TRUE(has("--output", "/usr/local/bin/yorv-connect.tmp"));
    for (const char* opt : {"--fail", "--location", "--globoff"}) EXPECT_EQ(std::count(a.begin(), a.end(), opt), 1) << opt;
    for (const char* opt : {"-k", "--insecure"}) EXPECT_EQ(std::count(a.begin(), a.end(), opt), 0) << opt;
  }
}

// The program that runs `update` is the installed one, replaced under its
// own feet.
TEST_F(UpdateE2E, SuccessReplacesTheProgramAndRestarts) {
  Sandbox sb;
  fs::copy_file(YORV_REGISTRY_BINARY, Installed(sb));
  sb.SetStub("curl", CurlCopies("/bin/true"));
  sb.SetStub("systemctl", "exit 5");  // no such service: ignored
  RunOptions opts = Opts();
  opts.binary = "/usr/local/bin/yorv-connect";
  RunResult r = sb.Run({"update"}, opts);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, FirstLine("latest") + "Update successful. Restarting service...\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadText(Installed(sb)), ReadText("/bin/true"));
  EXPECT_EQ(FileMode(Installed(sb)), 0755u);
  EXPECT_FALSE(Exists(Temp(sb)));
  auto calls = sb.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].program, "curl");
  EXPECT_EQ(calls[1].program, "systemctl");
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"restart", "yorv-connect.service"}));
  EXPECT_TRUE(calls[1].stdin_is_null);
}

TEST_F(UpdateE2E, FailedDownloadChangesNothing) {
  // A real program of this machine with a foreign e_machine (SPARC).
  std::string foreign = ReadText("/bin/true");
  ASSERT_GT(foreign.size(), 20u);
  foreign[18] = 2;
  foreign[19] = 0;
  const std::string refused = "Download failed: downloaded file is ";
  struct Case {
    const char* what;
    std::string fixture;  // what the stand-in curl downloads; empty: none
    std::string stub;     // stand-in body when not a download
    bool curl_missing;
    std::string line;
  } cases[] = {
      {"HTTP error", "", "exit 22", false, "Download failed: exit status 22"},
      {"curl killed", "", "kill -9 $$", false, "Download failed: signal: killed"},
      {"curl missing", "", "", true, "Download failed: curl: executable file not found in PATH"},
      {"error page", "<html><body>Bad gateway</body></html>\n", "", false,
       refused + "not an executable program (no ELF header)"},
      {"empty body", "", "out=; prev=; for a in \"$@\"; do case \"$prev\" in -o|--output) out=$a;; esac; prev=$a; "
                         "done; : > \"$out\"",
       false, refused + "empty"},
      {"other architecture", foreign, "", false,
       refused + "built for another architecture (ELF machine 2), expected " + arch_},
      // The connection closed after 64 KiB: a good header, half a program.
      {"cut short", ReadText(YORV_BINARY_PATH).substr(0, 64 * 1024), "", false, refused + "incomplete: its "},
  };
  for (const Case& c : cases) {
    Sandbox sb;
    WriteText(Installed(sb), kOldProgram, 0755);
    RunOptions opts = Opts();
    if (c.curl_missing) {
      opts.path_override = PathWithout(sb, {"curl"});
    } else if (!c.fixture.empty()) {
      WriteText(sb.DataDir() + "/fixture", c.fixture);
      sb.SetStub("curl", CurlCopies(sb.DataDir() + "/fixture"));
    } else {
      sb.SetStub("curl", c.stub);
    }
    RunResult r = sb.Run({"update"}, opts);
    EXPECT_EQ(r.status, 0) << c.what;
    if (c.line.ends_with(' ')) {  // the rest of the line depends on the build
      EXPECT_TRUE(r.out.starts_with(FirstLine("latest") + c.line)) << c.what << ": " << r.out;
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << c.what << ": " << r.out;
    } else {
      EXPECT_EQ(r.out, FirstLine("latest") + c.line + "\n") << c.what;
    }
    EXPECT_EQ(ReadText(Installed(sb)), kOldProgram) << c.what;
    EXPECT_EQ(FileMode(Installed(sb)), 0755u) << c.what;
    for (const StubCall& call : sb.Calls()) EXPECT_NE(call.program, "systemctl") << c.what;
    if (c.line.starts_with(refused)) {
      EXPECT_FALSE(Exists(Temp(sb))) << c.what << ": refused file left behind";
    }
  }
}

TEST_F(UpdateE2E, UnwritableBinDirectory) {
  Sandbox sb;
  WriteText(Installed(sb), kOldProgram, 0755);
  sb.SetStub("curl", CurlCopies("/bin/true"));
  RunOptions opts = Opts();
  opts.bin_read_only = true;
  RunResult r = sb.Run({"update"}, opts);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, FirstLine("latest") + "Download failed: exit status 23\n");
  EXPECT_EQ(ReadText(Installed(sb)), kOldProgram);
  ASSERT_EQ(sb.Calls().size(), 1u);
}

TEST_F(UpdateE2E, FailedRenameIsReportedWithoutRestart) {
  Sandbox sb;
  // A non-empty directory where the program should be: the rename fails.
  fs::create_directories(Installed(sb) + "/keep");
  sb.SetStub("curl", CurlCopies("/bin/true"));
  RunResult r = sb.Run({"update"}, Opts());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, FirstLine("latest") +
                       "Update failed: rename /usr/local/bin/yorv-connect.tmp /usr/local/bin/yorv-connect: "
                       "is a directory\n");
  EXPECT_TRUE(fs::is_directory(Installed(sb) + "/keep"));
  ASSERT_EQ(sb.Calls().size(), 1u);
  EXPECT_EQ(sb.Calls()[0].program, "curl");
}

// A build from source without a registry says so, and runs nothing.
TEST_F(UpdateE2E, BuildWithoutRegistryRefuses) {
  Sandbox sb;
  WriteText(Installed(sb), kOldProgram, 0755);
  RunOptions opts;
  opts.binary = YORV_NO_REGISTRY_BINARY;
  for (const auto& [args, version] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"update"}, "latest"}, {{"update", "--version", "v1.2.3"}, "v1.2.3"}}) {
    RunResult r = sb.Run(args, opts);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, FirstLine(version) + "Download failed: this build has no release registry\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(sb.Calls().empty());
  EXPECT_EQ(ReadText(Installed(sb)), kOldProgram);
}

}  // namespace
}  // namespace yorv::e2e
