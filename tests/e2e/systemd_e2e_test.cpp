// The service under a real systemd, booted in a container (container.h):
// install, delivery, status, logs, restart, a killed daemon, uninstall,
// all with the unit's hardening drop-in in force; and a drop-in that breaks
// the daemon is seen to break it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "container.h"
#include "sandbox.h"

namespace yorv::e2e {
namespace {

using namespace std::chrono_literals;

constexpr char kReceiverLog[] = "/srv/out/received.log";
// The receiver answers 503 to this incident, so it ends in the quarantine.
constexpr char kRefused[] = "\"incidentId\":9999";
constexpr char kDropIn[] = "/etc/systemd/system/yorv-connect.service.d/hardening.conf";
constexpr char kUnit[] = "/etc/systemd/system/yorv-connect.service";

const char kInstallOut[] = "Setting up systemd service...\nService installed and started successfully.\n";

std::string Incident(int id) { return "\"incidentId\":" + std::to_string(id); }

// "soft hard" from a /proc/<pid>/limits text.
std::string OpenFileLimits(const std::string& limits) {
  std::stringstream in(limits);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::stringstream words(line.substr(14));
    std::string soft, hard;
    words >> soft >> hard;
    return soft + " " + hard;
  }
  return "";
}

class SystemdE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string unavailable = Container::UnavailableReason();
    if (!unavailable.empty()) {
      if (SkipsFail()) FAIL() << "a container cannot boot here: " << unavailable;
      GTEST_SKIP() << "a container cannot boot here: " << unavailable;
    }
    box_.StageFile("/usr/local/bin/yorv-connect", YORV_BINARY, 0755);
    box_.StageFile("/opt/yorv-e2e/receiver", YORV_RECEIVER, 0755);
    box_.StageText("/etc/vantrel-yorv-connect.json",
                   R"({"api_key":"e2e-key","api_url":"http://127.0.0.1:18080","json_dir":"/srv/jsons",)"
                   R"("quarantine_dir":"/srv/quarantine","catch_up":true})"
                   "\n",
                   0600);
    // The user's own directories, closed to others: the daemon gets in only
    // with the capabilities the drop-in leaves it.
    box_.StageDir("/srv/jsons", 0700, kUserUid, kUserGid);
    box_.StageDir("/srv/quarantine", 0700, kUserUid, kUserGid);
    box_.StageDir("/srv/out", 0755, 0, 0);
    std::string why;
    ASSERT_TRUE(box_.Boot(120s, &why)) << why;
#ifdef YORV_SANITIZED
    // The sanitizers' settings reach the service through the manager's
    // environment. LeakSanitizer would stop the threads with ptrace, which
    // the drop-in refuses: leaks are left to the tests that run the daemon
    // directly; any other report fails this test (TearDown).
    const char* asan = std::getenv("ASAN_OPTIONS");
    const char* ubsan = std::getenv("UBSAN_OPTIONS");
    box_.Run({"systemctl", "set-environment", std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0",
              std::string("UBSAN_OPTIONS=") + (ubsan ? ubsan : "")});
#endif
    // Whatever of the service the machine itself has does not count here.
    Sh("rm -rf /etc/systemd/system/yorv-connect.service /etc/systemd/system/yorv-connect.service.d "
       "/etc/systemd/system/multi-user.target.wants/yorv-connect.service /lib/systemd/system/yorv-connect.service.d "
       "/var/lib/yorv-connect && systemctl daemon-reload");
    // The receiver runs as a unit of the container's own, so the halt at
    // the end stops it like any other.
    ContainerRun r = box_.Run({"systemd-run", "--quiet", "--unit=yorv-e2e-receiver", "/opt/yorv-e2e/receiver", "18080",
                               kReceiverLog, kRefused});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(WaitFor([&] { return Exists(box_.HostPath(std::string(kReceiverLog) + ".ready")); }, 10s))
        << Sh("journalctl -u yorv-e2e-receiver --no-pager");
  }

  void TearDown() override {
    if (box_.InitPid() < 0) return;
    // A sanitizer's report from the daemon is in the journal, not in this
    // test's output: it fails the test and is shown here.
    const std::string journal = Sh("journalctl -u yorv-connect.service --no-pager -o cat");
    if (journal.find("Sanitizer") != std::string::npos || journal.find("runtime error:") != std::string::npos) {
      ADD_FAILURE() << "sanitizer report from the daemon:\n" << journal;
    }
  }

  // Runs a shell line inside; its output (both streams).
  std::string Sh(const std::string& line, std::chrono::seconds timeout = 30s) {
    ContainerRun r = box_.Run({"/bin/sh", "-c", line}, timeout);
    return r.out + r.err;
  }
  // `systemctl show -p NAME --value` for the service.
  std::string Show(const std::string& property) {
    std::string v = box_.Run({"systemctl", "show", "-p", property, "--value", "yorv-connect.service"}).out;
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  }

  static bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  // Writes an incident file into the watched directory as its owner.
  void Drop(int id) {
    ContainerRun r = box_.Run(
        {"setpriv", "--reuid=1000", "--regid=1000", "--clear-groups", "/bin/sh", "-c",
         "printf '{\"casenumber\": " + std::to_string(id) + "}\\n' > /srv/jsons/" + std::to_string(id) + ".json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  // Requests the receiver got that carry `needle`.
  int Received(const std::string& needle) {
    const std::string log = ReadText(box_.HostPath(kReceiverLog));
    int n = 0;
    for (size_t pos = 0; (pos = log.find(needle, pos)) != std::string::npos; pos += needle.size()) ++n;
    return n;
  }
  // True once the incident has arrived, within the quiet period and a
  // generous margin.
  bool Delivered(int id, std::chrono::seconds within = 20s) {
    return WaitFor([&] { return Received(Incident(id)) > 0; }, within);
  }
  // Waits until the service runs a daemon other than `old_pid` that
  // watches its directory (files written before that are not events).
  bool Watching(const std::string& old_pid = "") {
    return WaitFor(
        [&] {
          const std::string pid = Show("MainPID");
          if (Show("ActiveState") != "active" || pid == "0" || pid == old_pid) return false;
          return Sh("journalctl -u yorv-connect.service _PID=" + pid + " --no-pager -o cat")
                     .find("File watcher started") != std::string::npos;
        },
        20s);
  }

  Container box_;
};

TEST_F(SystemdE2E, ServiceLifecycleUnderItsDropIn) {
  const auto started = std::chrono::steady_clock::now();
  ContainerRun r = box_.Run({"yorv-connect", "install"});
  EXPECT_EQ(r.out, kInstallOut) << r.err;

  // Enabled, running, and under the drop-in.
  EXPECT_EQ(box_.Run({"systemctl", "is-enabled", "yorv-connect.service"}).out, "enabled\n");
  ASSERT_TRUE(Watching()) << Sh("journalctl -u yorv-connect --no-pager");
  EXPECT_EQ(Show("DropInPaths"), kDropIn);
  const std::string pid = Show("MainPID");
  const std::string status = ReadText(box_.HostPath("/proc/" + pid + "/status"));
  for (const char* line : {"CapBnd:\t0000000000000007\n", "NoNewPrivs:\t1\n", "Seccomp:\t2\n"}) {
    EXPECT_NE(status.find(line), std::string::npos) << line << status;
  }
  EXPECT_EQ(OpenFileLimits(ReadText(box_.HostPath("/proc/" + pid + "/limits"))), "8192 8192");
  // The loaded unit, as systemd itself assesses it: 2.5 or less.
  r = box_.Run({"systemd-analyze", "security", "--threshold=25", "--no-pager", "yorv-connect.service"});
  EXPECT_EQ(r.status, 0) << r.out.substr(r.out.find("Overall")) << r.err;

  // A file of the user's is delivered; one the API refuses goes to the
  // quarantine after its five attempts (below).
  Drop(9999);
  Drop(9001);
  ASSERT_TRUE(Delivered(9001)) << Sh("journalctl -u yorv-connect --no-pager");

  r = box_.Run({"yorv-connect", "status"});
  EXPECT_NE(r.out.find("Active: active (running)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("hardening.conf"), std::string::npos) << r.out;

  // logs follows the journal until the operator interrupts it.
  r = box_.Run({"timeout", "-s", "INT", "3", "yorv-connect", "logs"}, 15s);
  EXPECT_NE(r.out.find("msg=\"Upload finished\" file=/srv/jsons/9001.json status=uploaded"), std::string::npos)
      << r.out;

  const std::string quarantined = box_.HostPath("/srv/quarantine/9999.json");
  ASSERT_TRUE(WaitFor([&] { return Exists(quarantined); }, 60s)) << Sh("journalctl -u yorv-connect --no-pager");
  EXPECT_EQ(ReadText(quarantined), "{\"casenumber\": 9999}\n");
  EXPECT_EQ(Received(kRefused), 5);

  // restart: a new daemon, which sends the new file and nothing again.
  r = box_.Run({"yorv-connect", "restart"});
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(Watching(pid));
  const std::string restarted = Show("MainPID");
  Drop(9002);
  ASSERT_TRUE(Delivered(9002));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(Received(Incident(9001)), 1);
  EXPECT_EQ(Received(kRefused), 5);

  // A killed daemon is started again (Restart=always) and goes on.
  Sh("kill -KILL " + restarted);
  ASSERT_TRUE(Watching(restarted)) << Sh("systemctl status yorv-connect --no-pager");
  EXPECT_EQ(Show("NRestarts"), "1");
  Drop(9003);
  ASSERT_TRUE(Delivered(9003));
  std::this_thread::sleep_for(1s);
  for (int id : {9001, 9002, 9003}) EXPECT_EQ(Received(Incident(id)), 1) << id;
  EXPECT_EQ(Received(kRefused), 5);

  // uninstall: stopped, and neither the unit nor the drop-in is left.
  const std::string last = Show("MainPID");
  r = box_.Run({"yorv-connect", "uninstall"});
  EXPECT_EQ(r.out,
            "Running uninstall...\n"
            "Service removed from systemd. To delete the binary, run 'sudo rm /usr/local/bin/yorv-connect'.\n");
  EXPECT_EQ(Show("LoadState"), "not-found");
  EXPECT_EQ(Show("ActiveState"), "inactive") << Sh("journalctl -u yorv-connect --no-pager -n 30");
  EXPECT_FALSE(Exists(box_.HostPath(kUnit)));
  EXPECT_FALSE(Exists(box_.HostPath("/etc/systemd/system/yorv-connect.service.d")));
  EXPECT_FALSE(Exists(box_.HostPath("/proc/" + last)));
  std::printf("service scenario: %.1f s after boot\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

// A hardening drop-in that breaks the daemon (here: the installed one with
// a setting added, as a careless edit would) must be seen by the check the
// scenario above relies on, a file delivered within the quiet period and a
// margin. With the drop-in's own text back, delivery works again.
TEST_F(SystemdE2E, AHardeningThatBreaksTheDaemonIsSeen) {
  ASSERT_EQ(box_.Run({"yorv-connect", "install"}).out, kInstallOut);
  const std::string drop_in = box_.HostPath(kDropIn);
  ASSERT_TRUE(Exists(drop_in));
  const std::string hardening = ReadText(drop_in);
  ASSERT_TRUE(Watching());
  Drop(9100);
  ASSERT_TRUE(Delivered(9100)) << Sh("journalctl -u yorv-connect --no-pager");
  struct Case {
    const char* what;
    const char* setting;
    const char* journal;  // what the daemon then says
  } cases[] = {
      {"no inotify", "SystemCallFilter=~inotify_init1 inotify_init", "Failed to create file watcher"},
      {"no reading a user's files", "CapabilityBoundingSet=~CAP_DAC_READ_SEARCH CAP_DAC_OVERRIDE", "permission denied"},
      {"no Internet sockets", "RestrictAddressFamilies=~AF_INET AF_INET6", "Upload attempt failed"},
  };
  int id = 9200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteText(drop_in, hardening + c.setting + "\n");
    const std::string since = Sh("date +%s");
    Sh("systemctl daemon-reload && systemctl reset-failed yorv-connect; systemctl restart yorv-connect");
    Drop(++id);
    // Four times the quiet period; what the daemon says below is the
    // evidence that it is the added setting at work.
    EXPECT_FALSE(Delivered(id, 8s));
    const std::string journal = Sh("journalctl -u yorv-connect --no-pager --since=@" + since);
    EXPECT_NE(journal.find(c.journal), std::string::npos) << journal;

    WriteText(drop_in, hardening);
    Sh("systemctl daemon-reload && systemctl reset-failed yorv-connect; systemctl restart yorv-connect");
    ASSERT_TRUE(Watching());
    Drop(++id);
    EXPECT_TRUE(Delivered(id)) << Sh("journalctl -u yorv-connect --no-pager");
  }
}

}  // namespace
}  // namespace yorv::e2e
