// The daemon and send confined by the kernel: every thread under
// no_new_privs, the reduced capability sets and the system call filter;
// from inside a confined upload (a preloaded probe), nothing beyond the
// road can be read, written, run or reached; a kernel without Landlock
// (simulated) gives a WARN and a working daemon; a layer that fails to
// apply stops it.
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "http_server.h"
#include "sandbox.h"

namespace yorv::e2e {
namespace {

namespace fs = std::filesystem;
constexpr auto npos = std::string::npos;

// CAP_CHOWN, CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH; in AddressSanitizer
// builds also CAP_SYS_PTRACE, for the leak check at exit.
#if defined(__SANITIZE_ADDRESS__)
constexpr char kKeptCaps[] = "0000000000080007";
#else
constexpr char kKeptCaps[] = "0000000000000007";
#endif

// The fields of /proc/<pid>/task/<tid>/status this test reads.
std::map<std::string, std::string> TaskStatus(const std::string& status_path) {
  std::map<std::string, std::string> fields;
  std::istringstream in(ReadText(status_path));
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(':');
    if (colon == npos) continue;
    const size_t value = line.find_first_not_of(" \t", colon + 1);
    fields[line.substr(0, colon)] = value == npos ? "" : line.substr(value);
  }
  return fields;
}

class ConfineE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    YORV_REQUIRE_SANDBOX();
    json_ = sb_.UserDir("json");
    quarantine_ = sb_.UserDir("quarantine");
  }

  void Configure(const TestHttpServer& server, bool catch_up = false) {
    sb_.WriteConfig("{\"api_key\":\"k-3c9a\",\"api_url\":\"" + server.Base() + "\",\"json_dir\":\"" + json_ +
                    "\",\"quarantine_dir\":\"" + quarantine_ + "\"" + (catch_up ? ",\"catch_up\":true" : "") + "}");
  }

  // The user drops a file into the watched directory.
  void Drop(const std::string& name, const std::string& text) {
    ASSERT_EQ(sb_.AsUser("printf '%s' '" + text + "' > " + json_ + "/" + name), 0);
  }

  // The probe, preloaded into the program; under AddressSanitizer its
  // runtime then no longer comes first, which is harmless here.
  std::vector<std::string> ProbeEnv() const {
    std::vector<std::string> env = {std::string("LD_PRELOAD=") + YORV_CONFINE_PROBE};
#if defined(__SANITIZE_ADDRESS__)
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0");
#endif
    return env;
  }

  Sandbox sb_;
  std::string json_, quarantine_;
};

// Every thread, the journal writer, the file threads and the HTTP engine
// included, runs with no new privileges, the three capabilities the road
// needs in every set, and the filter.
TEST_F(ConfineE2E, EveryThreadRunsConfined) {
  TestHttpServer server;
  Configure(server, true);
  auto d = sb_.Start({"daemon"});
  ASSERT_TRUE(d->WaitForLine("msg=\"Catch-up scan\"", 20s)) << d->Output();
  Drop("a.json", R"({"casenumber":"t1"})");
  ASSERT_TRUE(d->WaitForLine("msg=\"Upload finished\" file=" + json_ + "/a.json status=uploaded", 20s)) << d->Output();

  int tasks = 0;
  std::map<std::string, int> names;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(d->Pid()) + "/task")) {
    auto st = TaskStatus(task.path().string() + "/status");
    ++names[st["Name"]];
    SCOPED_TRACE("task " + task.path().filename().string());
    EXPECT_EQ(st["NoNewPrivs"], "1");
    EXPECT_EQ(st["Seccomp"], "2");
    EXPECT_EQ(st["CapEff"], kKeptCaps);
    EXPECT_EQ(st["CapPrm"], kKeptCaps);
    EXPECT_EQ(st["CapBnd"], kKeptCaps);
    EXPECT_EQ(st["CapInh"], "0000000000000000");
    EXPECT_EQ(st["CapAmb"], "0000000000000000");
    ++tasks;
  }
  // The main thread, the worker, two file threads, the copy thread, the
  // HTTP engine and the journal writer.
  EXPECT_GE(tasks, 7);
  // Named, so top -H tells them apart (a sanitizer may add threads of its own).
  for (const auto& [name, count] : std::map<std::string, int>{
           {"yorv-worker", 1}, {"yorv-file", 2}, {"yorv-copy", 1}, {"yorv-http", 1}, {"yorv-journal", 1}}) {
    EXPECT_EQ(names[name], count) << name;
  }
  EXPECT_TRUE(d->LinesWith("level=WARN").empty()) << d->Output();
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(20s), 0);
}

// From inside a confined upload, in the daemon and in send: a root-only
// file outside the road cannot be read, no file can be made outside the
// quarantine and state directories, no program run, no other port
// reached; the file itself is still read and delivered.
TEST_F(ConfineE2E, ConfinedUploadReachesNothingBeyondItsRoad) {
  TestHttpServer server, other;
  Configure(server);
  const std::string secret = sb_.DataDir() + "/root-only", planted = sb_.DataDir() + "/planted";
  WriteText(secret, "SECRET-8813", 0600);
  std::vector<std::string> env = ProbeEnv();
  env.insert(env.end(), {"YORV_PROBE_READ=" + secret, "YORV_PROBE_CREATE=" + planted, "YORV_PROBE_EXEC=/bin/echo",
                         "YORV_PROBE_PORT=" + std::to_string(other.Port())});
  RunOptions opts;
  opts.extra_env = env;
  const std::vector<std::string> want = {"probe read=EACCES", "probe create=EACCES", "probe exec=EPERM",
                                         "probe connect=EACCES"};

  auto d = sb_.Start({"daemon"}, opts);
  ASSERT_TRUE(d->WaitForLine("msg=\"File watcher started\"", 20s)) << d->Output();
  Drop("a.json", R"({"casenumber":"d1"})");
  ASSERT_TRUE(d->WaitForLine("msg=\"Upload finished\" file=" + json_ + "/a.json status=uploaded", 20s)) << d->Output();
  for (const std::string& line : want) EXPECT_EQ(d->LinesWith(line).size(), 1u) << line << "\n" << d->Output();
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(20s), 0);

  Drop("b.json", R"({"casenumber":"s1"})");
  RunResult sent = sb_.Run({"send", json_ + "/b.json"}, opts);
  EXPECT_EQ(sent.status, 0) << sent.out << sent.err;
  EXPECT_NE(sent.out.find("sent " + json_ + "/b.json"), npos) << sent.out;
  for (const std::string& line : want) EXPECT_NE(sent.out.find(line), npos) << line << "\n" << sent.out;

  ASSERT_EQ(server.Count(), 2u);
  EXPECT_NE(server.Requests()[0].body.find("d1"), npos);
  EXPECT_NE(server.Requests()[1].body.find("s1"), npos);
  EXPECT_EQ(other.Count(), 0u);
  EXPECT_FALSE(Exists(planted));
}

// A kernel without Landlock (the Raspberry Pi's), simulated by a launcher
// whose filter answers landlock_create_ruleset with ENOSYS: one WARN names
// the missing layer and the daemon works with the rest. The debugging
// switch turns confinement off, and says so. A layer refused for any other
// reason stops the daemon before it serves a file.
TEST_F(ConfineE2E, MissingLayerWarnsAndAFailingOneStops) {
  TestHttpServer server;
  Configure(server);
  struct Case {
    const char* what;
    long nr;  // -1: no launcher
    int err;
    std::vector<std::string> env;
    std::string record;  // the one WARN or ERROR
    bool serves;
    const char* no_new_privs;
  } cases[] = {
      {"no Landlock",
       SYS_landlock_create_ruleset,
       ENOSYS,
       {},
       "level=WARN msg=\"Confinement layer unavailable, running without it\" layer=Landlock "
       "reason=\"landlock_create_ruleset: function not implemented\"",
       true,
       "1"},
      {"Landlock refused by a filter around the process (systemd-nspawn's)",
       SYS_landlock_create_ruleset,
       EPERM,
       {},
       "level=WARN msg=\"Confinement layer unavailable, running without it\" layer=Landlock "
       "reason=\"landlock_create_ruleset: operation not permitted\"",
       true,
       "1"},
      {"switched off",
       -1,
       0,
       {"YORV_CONFINE=off"},
       "level=WARN msg=\"Confinement is off\" variable=YORV_CONFINE",
       true,
       "0"},
      {"Landlock refused",
       SYS_landlock_restrict_self,
       EPERM,
       {},
       "level=ERROR msg=\"Failed to confine the daemon\" error=\"landlock_restrict_self: operation not permitted\"",
       false,
       nullptr},
      {"capabilities refused",
       SYS_capset,
       EPERM,
       {},
       "level=ERROR msg=\"Failed to confine the daemon\" error=\"cap_set_proc: operation not permitted\"",
       false,
       nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunOptions opts;
    opts.extra_env = c.env;
    std::vector<std::string> args = {"daemon"};
    if (c.nr >= 0) {
      opts.binary = YORV_DENY_SYSCALL;
      args = {std::to_string(c.nr), std::to_string(c.err), YORV_BINARY, "daemon"};
    }
    auto d = sb_.Start(args, opts);
    if (!c.serves) {
      EXPECT_EQ(d->Wait(20s), 1) << d->Output();
      EXPECT_EQ(d->LinesWith(c.record).size(), 1u) << d->Output();
      EXPECT_EQ(d->LinesWith("level=ERROR").size(), 1u) << d->Output();
      continue;
    }
    ASSERT_TRUE(d->WaitForLine("msg=\"File watcher started\"", 20s)) << d->Output();
    const std::string name = "f" + std::to_string(++n) + ".json";
    Drop(name, R"({"casenumber":"m"})");
    EXPECT_TRUE(d->WaitForLine("msg=\"Upload finished\" file=" + json_ + "/" + name + " status=uploaded", 20s))
        << d->Output();
    EXPECT_EQ(d->LinesWith(c.record).size(), 1u) << d->Output();
    EXPECT_EQ(d->LinesWith("level=WARN").size(), 1u) << d->Output();
    auto st = TaskStatus("/proc/" + std::to_string(d->Pid()) + "/status");
    EXPECT_EQ(st["NoNewPrivs"], c.no_new_privs);
    d->Signal(SIGTERM);
    EXPECT_EQ(d->Wait(20s), 0);
  }
  EXPECT_EQ(server.Count(), 3u);
}

// A thread started before the confinement point (here by the probe, as it
// loads) would escape it: the daemon refuses to start.
TEST_F(ConfineE2E, ThreadStartedBeforeConfinementStopsTheDaemon) {
  TestHttpServer server;
  Configure(server);
  RunOptions opts;
  opts.extra_env = ProbeEnv();
  opts.extra_env.emplace_back("YORV_PROBE_THREAD=1");
  auto d = sb_.Start({"daemon"}, opts);
  EXPECT_EQ(d->Wait(20s), 1) << d->Output();
  // Two threads, or three where ThreadSanitizer starts its own beside the first.
  auto errors = d->LinesWith("level=ERROR msg=\"Failed to confine the daemon\" error=\"");
  ASSERT_EQ(errors.size(), 1u) << d->Output();
  EXPECT_NE(errors[0].find(" threads are running; a thread started before confinement would escape it\""), npos)
      << errors[0];
}

}  // namespace
}  // namespace yorv::e2e
