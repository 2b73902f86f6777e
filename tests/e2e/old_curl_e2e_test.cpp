// The real daemon on a libcurl that does not know the https-only rules
// (older than 7.85, which the package does not accept): each attempt fails
// saying which rule was refused, and nothing is sent without it.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "http_server.h"
#include "sandbox.h"

namespace yorv::e2e {
namespace {

constexpr auto npos = std::string::npos;

TEST(OldCurlE2E, NoRequestGoesWithoutItsHttpsOnlyRule) {
  YORV_REQUIRE_SANDBOX();
  TestHttpServer server;
  Sandbox sb;
  const std::string json = sb.UserDir("json");
  sb.WriteConfig("{\"api_key\":\"k\",\"api_url\":\"" + server.Base() + "\",\"json_dir\":\"" + json + "\"}");
  // Preloaded into the program alone, not into the sandbox's mounts.
#ifdef YORV_ASAN_RUNTIME
  const std::string preload = YORV_ASAN_RUNTIME ":" YORV_REFUSING_CURL;
#else
  const std::string preload = YORV_REFUSING_CURL;
#endif
  RunOptions opts;
  opts.binary = sb.DataDir() + "/old-curl";
  WriteText(opts.binary, "#!/bin/sh\nLD_PRELOAD=" + preload + " exec " YORV_BINARY " \"$@\"\n", 0755);
  std::unique_ptr<Daemon> d = sb.Start({"daemon"}, opts);
  ASSERT_TRUE(d->WaitForLine("msg=\"File watcher started\"", 20s)) << d->Output();
  ASSERT_EQ(sb.AsUser("printf '{\"casenumber\":1}' > " + json + "/a.json"), 0);
  const std::string failed = "msg=\"Upload attempt failed\" file=" + json + "/a.json attempt=2";
  ASSERT_TRUE(d->WaitForLine(failed, 20s)) << d->Output();
  EXPECT_NE(d->LinesWith(failed)[0].find("error=\"POST " + server.Base() +
                                         "/api/incident/generic: libcurl refused CURLOPT_PROTOCOLS_STR: An unknown "
                                         "option was passed in to libcurl\""),
            npos)
      << d->Output();
  EXPECT_EQ(server.Count(), 0u);
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(30s), 0) << d->Output();
}

}  // namespace
}  // namespace yorv::e2e
