// install, uninstall, the control commands and logs through the real binary,
// with stand-in systemctl and journalctl.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

#include "hidden_tools.h"
#include "sandbox.h"

namespace yorv::e2e {
namespace {

const char kUnitText[] =
    "[Unit]\n"
    "Description=yorv-connect File Listener\n"
    "After=network.target\n"
    "\n"
    "[Service]\n"
    "ExecStart=/usr/local/bin/yorv-connect daemon\n"
    "Restart=always\n"
    "User=root\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

const char kSetUp[] = "Setting up systemd service...\n";
const char kInstalled[] = "Service installed and started successfully.\n";
const char kUninstallOut[] =
    "Running uninstall...\n"
    "Service removed from systemd. To delete the binary, run 'sudo rm /usr/local/bin/yorv-connect'.\n";

using Args = std::vector<std::string>;

// "program arg arg" for each call, and whether every call had /dev/null as
// standard input.
std::vector<std::string> CallLines(const Sandbox& sb, bool* all_stdin_null = nullptr) {
  std::vector<std::string> lines;
  bool null_in = true;
  for (const StubCall& c : sb.Calls()) {
    std::string line = c.program;
    for (const auto& a : c.args) line += " " + a;
    lines.push_back(line);
    null_in = null_in && c.stdin_is_null;
  }
  if (all_stdin_null) *all_stdin_null = null_in;
  return lines;
}

class ServiceE2E : public ::testing::Test {
 protected:
  void SetUp() override { YORV_REQUIRE_SANDBOX(); }
  std::string UnitPath() const { return sb_.EtcDir() + "/systemd/system/yorv-connect.service"; }
  std::string DropInDir() const { return sb_.EtcDir() + "/systemd/system/yorv-connect.service.d"; }
  std::string DropInPath() const { return DropInDir() + "/hardening.conf"; }
  Sandbox sb_;
};

// The file the package ships; `install` must write the very same bytes.
std::string PackagedDropIn() { return ReadText(YORV_HARDENING_CONF); }

TEST_F(ServiceE2E, InstallWritesTheUnitAndStartsTheService) {
  // Quiet runs: the stand-in's chatter and failure must not show.
  sb_.SetStub("systemctl", "echo systemctl-noise; echo err-noise >&2; exit 1");
  RunResult r = sb_.Run({"install"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(kSetUp) + kInstalled);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadText(UnitPath()), kUnitText);
  EXPECT_EQ(std::string(kUnitText).size(), 186u);
  EXPECT_EQ(FileMode(UnitPath()), 0644u);
  EXPECT_FALSE(Exists(sb_.BinDir() + "/yorv-connect")) << "install does not place the program";
  bool null_in = false;
  EXPECT_EQ(CallLines(sb_, &null_in), (Args{"systemctl daemon-reload", "systemctl enable yorv-connect.service",
                                            "systemctl start yorv-connect.service"}));
  EXPECT_TRUE(null_in);

  // Again over a changed unit: the same bytes, the file's own mode kept.
  WriteText(UnitPath(), std::string(400, '#'), 0600);
  r = sb_.Run({"install"});
  EXPECT_EQ(r.out, std::string(kSetUp) + kInstalled);
  EXPECT_EQ(ReadText(UnitPath()), kUnitText);
  EXPECT_EQ(FileMode(UnitPath()), 0600u);
  EXPECT_EQ(CallLines(sb_).size(), 6u);
}

TEST_F(ServiceE2E, InstallWritesTheHardeningDropInBesideTheUnit) {
  const std::string packaged = PackagedDropIn();
  ASSERT_NE(packaged.find("[Service]\n"), std::string::npos);
  RunResult r = sb_.Run({"install"});
  EXPECT_EQ(r.out, std::string(kSetUp) + kInstalled);
  EXPECT_EQ(ReadText(DropInPath()), packaged);
  EXPECT_EQ(FileMode(DropInPath()), 0644u);
  EXPECT_EQ(FileMode(DropInDir()), 0755u);
  EXPECT_EQ(ReadText(UnitPath()), kUnitText) << "the unit keeps its own text";

  // Again over an edited drop-in: the same bytes, the file's own mode kept.
  WriteText(DropInPath(), "[Service]\nNoNewPrivileges=no\n", 0600);
  r = sb_.Run({"install"});
  EXPECT_EQ(r.out, std::string(kSetUp) + kInstalled);
  EXPECT_EQ(ReadText(DropInPath()), packaged);
  EXPECT_EQ(FileMode(DropInPath()), 0600u);
  EXPECT_EQ(CallLines(sb_).size(), 6u);
}

// The unit with its drop-in, as systemd reads them from disk, scores at
// most 2.5 ("OK"); the unit alone scores 9.6.
TEST_F(ServiceE2E, UnitWithItsDropInHasALowExposureScore) {
  const std::string analyze = "/usr/bin/systemd-analyze";
  if (!Exists(analyze)) {
    if (SkipsFail()) FAIL() << "systemd-analyze is not installed (scripts/install-deps.sh installs systemd)";
    GTEST_SKIP() << "systemd-analyze is not installed";
  }
  ASSERT_EQ(sb_.Run({"install"}).status, 0);
  // A root of its own holding only what install wrote.
  const std::string root = sb_.DataDir() + "/analyze-root";
  std::filesystem::create_directories(root + "/etc/systemd");
  std::filesystem::copy(sb_.EtcDir() + "/systemd/system", root + "/etc/systemd/system",
                        std::filesystem::copy_options::recursive);
  const std::string cmd =
      analyze + " security --offline=true --root=" + root + " --threshold=25 --no-pager yorv-connect.service 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  const size_t overall = out.find("Overall exposure level");
  ASSERT_NE(overall, std::string::npos) << out;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out.substr(overall);
}

// A masked unit is a link to /dev/null; a link may also lead to any other
// file. Either way the unit takes the link's place and the target is left
// alone.
TEST_F(ServiceE2E, InstallReplacesALinkAtTheUnitPath) {
  for (const std::string target : {"/dev/null", "/etc/other.conf"}) {
    Sandbox box;
    const std::string unit = box.EtcDir() + "/systemd/system/yorv-connect.service";
    std::filesystem::create_directories(box.EtcDir() + "/systemd/system");
    WriteText(box.EtcDir() + "/other.conf", "other\n", 0600);
    std::filesystem::create_symlink(target, unit);
    RunResult r = box.Run({"install"});
    EXPECT_EQ(r.out, std::string(kSetUp) + kInstalled) << target;
    EXPECT_FALSE(std::filesystem::is_symlink(unit)) << target;
    EXPECT_EQ(ReadText(unit), kUnitText) << target;
    EXPECT_EQ(FileMode(unit), 0644u) << target;
    EXPECT_EQ(ReadText(box.EtcDir() + "/other.conf"), "other\n") << target;
    EXPECT_EQ(FileMode(box.EtcDir() + "/other.conf"), 0600u) << target;
    EXPECT_EQ(CallLines(box).size(), 3u) << target;
  }
}

TEST_F(ServiceE2E, InstallThatCannotWriteTheUnitStartsNothing) {
  struct Case {
    const char* what;
    bool read_only, nobody;
    const char* reason;
  } cases[] = {
      {"read-only /etc", true, false, "read-only file system"},
      {"not root", false, true, "permission denied"},
  };
  for (const Case& c : cases) {
    Sandbox box;
    RunOptions opts;
    opts.etc_read_only = c.read_only;
    opts.run_as_nobody = c.nobody;
    RunResult r = box.Run({"install"}, opts);
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(r.out, std::string(kSetUp) +
                         "Failed to write service file (sudo required): open "
                         "/etc/systemd/system/yorv-connect.service: " +
                         c.reason + "\n")
        << c.what;
    EXPECT_TRUE(box.Calls().empty()) << c.what;
    EXPECT_FALSE(Exists(box.EtcDir() + "/systemd/system/yorv-connect.service")) << c.what;
  }
}

// Without its drop-in the service would run with all of root's rights, so
// a drop-in that cannot be written starts nothing; a link or a file at the
// drop-in directory's path is not followed.
TEST_F(ServiceE2E, InstallThatCannotWriteTheDropInStartsNothing) {
  struct Case {
    const char* what;
    std::function<void(Sandbox&, const std::string& d_path)> plant;
  } cases[] = {
      {"link to a directory",
       [](Sandbox& box, const std::string& d_path) {
         std::filesystem::create_directories(box.EtcDir() + "/elsewhere");
         std::filesystem::create_symlink("/etc/elsewhere", d_path);
       }},
      {"regular file", [](Sandbox&, const std::string& d_path) { WriteText(d_path, "x\n"); }},
  };
  for (const Case& c : cases) {
    Sandbox box;
    const std::string d_path = box.EtcDir() + "/systemd/system/yorv-connect.service.d";
    std::filesystem::create_directories(box.EtcDir() + "/systemd/system");
    c.plant(box, d_path);
    RunResult r = box.Run({"install"});
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(r.out, std::string(kSetUp) +
                         "Failed to write service file (sudo required): open "
                         "/etc/systemd/system/yorv-connect.service.d: not a directory\n")
        << c.what;
    EXPECT_TRUE(box.Calls().empty()) << c.what;
    EXPECT_FALSE(Exists(box.EtcDir() + "/elsewhere/hardening.conf")) << c.what;
  }
}

TEST_F(ServiceE2E, InstallWithoutSystemctlStillWritesTheUnit) {
  RunOptions opts;
  opts.path_override = PathWithout(sb_, {"systemctl"});
  RunResult r = sb_.Run({"install"}, opts);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(kSetUp) + kInstalled);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadText(UnitPath()), kUnitText);
}

TEST_F(ServiceE2E, UninstallRunsEveryStepWhateverFails) {
  const Args steps = {"systemctl stop yorv-connect.service", "systemctl disable yorv-connect.service",
                      "systemctl daemon-reload"};
  // Nothing installed: the removal fails quietly.
  sb_.SetStub("systemctl", "echo noise; exit 5");
  RunResult r = sb_.Run({"uninstall"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kUninstallOut);
  bool null_in = false;
  EXPECT_EQ(CallLines(sb_, &null_in), steps);
  EXPECT_TRUE(null_in);

  // Installed: the unit and its drop-in go, the program and the
  // configuration stay.
  ASSERT_EQ(sb_.Run({"install"}).status, 0);
  WriteText(sb_.BinDir() + "/yorv-connect", "program", 0755);
  sb_.WriteConfig("{}");
  r = sb_.Run({"uninstall"});
  EXPECT_EQ(r.out, kUninstallOut);
  EXPECT_FALSE(Exists(UnitPath()));
  EXPECT_FALSE(Exists(DropInDir()));
  EXPECT_TRUE(Exists(sb_.BinDir() + "/yorv-connect"));
  EXPECT_TRUE(Exists(sb_.ConfigPath()));

  // An operator's own drop-in (a proxy setting) stays, and its directory.
  ASSERT_EQ(sb_.Run({"install"}).status, 0);
  WriteText(DropInDir() + "/override.conf", "[Service]\nEnvironment=https_proxy=http://proxy:3128\n");
  r = sb_.Run({"uninstall"});
  EXPECT_EQ(r.out, kUninstallOut);
  EXPECT_FALSE(Exists(UnitPath()));
  EXPECT_FALSE(Exists(DropInPath()));
  EXPECT_TRUE(Exists(DropInDir() + "/override.conf"));

  // The unit cannot be removed: still every step and the final line.
  ASSERT_EQ(sb_.Run({"install"}).status, 0);
  RunOptions ro;
  ro.etc_read_only = true;
  const size_t before = sb_.Calls().size();
  r = sb_.Run({"uninstall"}, ro);
  EXPECT_EQ(r.out, kUninstallOut);
  EXPECT_TRUE(Exists(UnitPath()));
  const Args all = CallLines(sb_);
  ASSERT_GE(all.size(), before);
  EXPECT_EQ(Args(all.begin() + static_cast<long>(before), all.end()), steps);
}

TEST_F(ServiceE2E, ControlCommandsAndLogsShowOnlyTheToolsOwnOutput) {
  struct Case {
    const char* command;
    const char* call;
  } cases[] = {
      {"start", "systemctl start yorv-connect.service"},       {"stop", "systemctl stop yorv-connect.service"},
      {"restart", "systemctl restart yorv-connect.service"},   {"status", "systemctl status yorv-connect.service"},
      {"logs", "journalctl -u yorv-connect.service -f -n 50"},
  };
  for (const Case& c : cases) {
    Sandbox box;
    // A unit systemd does not know: the tool reports and fails.
    for (const char* tool : {"systemctl", "journalctl"}) {
      box.SetStub(tool, "echo \"tool says $1\"; echo tool-err >&2; exit 4");
    }
    RunResult r = box.Run({c.command});
    EXPECT_EQ(r.status, 0) << c.command;
    const std::string first = c.command == std::string("logs") ? "-u" : c.command;
    EXPECT_EQ(r.out, "tool says " + first + "\n") << c.command;
    EXPECT_EQ(r.err, "tool-err\n") << c.command;
    bool null_in = false;
    EXPECT_EQ(CallLines(box, &null_in), Args{c.call}) << c.command;
    EXPECT_TRUE(null_in) << c.command;

    // The tool missing: nothing at all is printed.
    RunOptions only;
    only.path_override = PathWithout(box, {"systemctl", "journalctl"});
    r = box.Run({c.command}, only);
    EXPECT_EQ(r.status, 0) << c.command;
    EXPECT_EQ(r.out, "") << c.command;
    EXPECT_EQ(r.err, "") << c.command;
  }
}

}  // namespace
}  // namespace yorv::e2e
