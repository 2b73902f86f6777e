// The daemon as a process: a standard output whose reader went away, and
// whether a crash could write its memory (the key) to a core file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "http_server.h"
#include "sandbox.h"

namespace yorv::e2e {
namespace {

namespace fs = std::filesystem;

class ProcessE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    YORV_REQUIRE_SANDBOX();
    json_ = sb_.DataDir() + "/json";
    fs::create_directories(json_);
  }

  void Configure(TestHttpServer& server) {
    sb_.WriteConfig("{\"api_key\":\"key-7a6b5c4d\",\"api_url\":\"" + server.Base() + "\",\"json_dir\":\"" + json_ +
                    "\"}");
  }

  Sandbox sb_;
  std::string json_;
};

// As in `yorv-connect daemon | head -n 2`: the reader takes the first lines
// and goes away; the records after that cannot be written.
TEST_F(ProcessE2E, ClosedStandardOutputDoesNotStopUploads) {
  TestHttpServer server;
  Configure(server);
  const std::string fifo = sb_.DataDir() + "/out";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  RunOptions opts;
  opts.binary = "/bin/sh";  // opens the pipe, then becomes the daemon (same pid)
  auto d = sb_.Start({"-c", std::string("exec \"$0\" daemon >\"$1\""), YORV_BINARY, fifo}, opts);

  int fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string seen;
  char buf[4096];
  while (seen.find("msg=\"File watcher started\"") == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  ASSERT_NE(seen.find("msg=\"File watcher started\""), std::string::npos) << seen << d->Output();

  // Each settled file logs records that now fail to be written; the second
  // one is uploaded only if the first records did not end the daemon.
  WriteText(json_ + "/1.json", R"({"casenumber":1})");
  ASSERT_TRUE(server.WaitForRequests(1, 10s)) << d->Output();
  WriteText(json_ + "/2.json", R"({"casenumber":2})");
  ASSERT_TRUE(server.WaitForRequests(2, 10s)) << "daemon status " << d->Wait(1s);
  for (const auto& r : server.Requests()) EXPECT_EQ(r.target, "/api/incident/generic");
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(10s), 0);
}

// Not dumpable shows as the files under /proc/<pid> belonging to root
// while the process runs as another user.
TEST_F(ProcessE2E, NotDumpableUnlessCoreDumpsAreAsked) {
  TestHttpServer server;
  Configure(server);
  ASSERT_EQ(chmod(sb_.ConfigPath().c_str(), 0644), 0);
  ASSERT_EQ(chown(json_.c_str(), 65534, 65534), 0);
  struct Case {
    std::vector<std::string> env;
    uid_t proc_owner;
  };
  for (const Case& c : {Case{{}, 0}, Case{{"YORV_CORE_DUMPS=0"}, 0}, Case{{"YORV_CORE_DUMPS=1"}, 65534}}) {
    SCOPED_TRACE(c.env.empty() ? "no setting" : c.env[0]);
    RunOptions opts;
    opts.run_as_nobody = true;
    opts.extra_env = c.env;
    auto d = sb_.Start({"daemon"}, opts);
    ASSERT_TRUE(d->WaitForLine("msg=\"File watcher started\"", 10s)) << d->Output();
    struct stat st;
    ASSERT_EQ(stat(("/proc/" + std::to_string(d->Pid()) + "/status").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.proc_owner);
    d->Signal(SIGTERM);
    EXPECT_EQ(d->Wait(10s), 0) << d->Output();
  }
}

}  // namespace
}  // namespace yorv::e2e
