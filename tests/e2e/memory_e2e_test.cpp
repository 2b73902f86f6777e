// The daemon's memory, whatever the files of the ordinary user who owns the
// watched directories (uid 1000): JSON that takes far more room parsed than
// written, and large bodies held by requests a server never answers. The
// bound is the daemon's peak resident memory (VmHWM), never a time.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "http_server.h"
#include "sandbox.h"

namespace yorv::e2e {
namespace {

constexpr auto npos = std::string::npos;
constexpr long kBoundKb = 128 * 1024;

// `{"<member>":<value>}` with `value` made of `unit` repeated inside `open`
// and `close`, as many as fit in `size` bytes.
std::string Incident(const std::string& member, const std::string& open, const std::string& unit,
                     const std::string& close, size_t size) {
  std::string s = "{\"" + member + "\":" + open + unit;
  s.reserve(size);
  while (s.size() + 1 + unit.size() + close.size() + 1 <= size) {
    s += ',';
    s += unit;
  }
  s += close;
  s += '}';
  return s;
}

class MemoryE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    YORV_REQUIRE_SANDBOX();
    json_ = sb_.UserDir("json");
    quarantine_ = sb_.UserDir("quarantine");
    src_ = sb_.DataDir() + "/src";  // fixtures the user copies in
    std::filesystem::create_directories(src_);
  }
  bool Start(const std::string& base) {
    sb_.WriteConfig("{\"api_key\":\"k\",\"api_url\":\"" + base + "\",\"json_dir\":\"" + json_ +
                    "\",\"quarantine_dir\":\"" + quarantine_ + "\"}");
    d_ = sb_.Start({"daemon"});
    return d_->WaitForLine("msg=\"File watcher started\"", 20s);
  }
  void User(const std::string& shell) { ASSERT_EQ(sb_.AsUser("cd " + sb_.DataDir() + " && " + shell), 0) << shell; }
  // A file in src/ for the user to copy in; returns its size.
  size_t Fixture(const std::string& name, const std::string& content) {
    WriteText(src_ + "/" + name, content);
    return content.size();
  }

  Sandbox sb_;
  std::string json_, quarantine_, src_;
  std::unique_ptr<Daemon> d_;
};

// 16 MiB of zeros in a member the mapping never reads is checked and sent
// as the empty document; the same in members it reads, two at once, and
// arrays nested to the depth limit over and over, are refused as too many
// values, each attempt saying so.
TEST_F(MemoryE2E, DenseOrDeepJsonTakesASmallMultipleOfItsSize) {
  TestHttpServer server;
  ASSERT_TRUE(Start(server.Base()));
  const size_t size = (16u << 20) - 64;
  std::string deep(9990, '[');
  deep += std::string(9990, ']');
  Fixture("unread.json", Incident("other", "[", "0", "]", size));
  const std::map<std::string, size_t> refused = {
      {"dense1.json", Fixture("dense1.json", Incident("caseinfo", "[", "0", "]", size))},
      {"dense2.json", Fixture("dense2.json", Incident("casenumber", "[", "0", "]", size))},
      {"deep.json", Fixture("deep.json", Incident("caseinfo", "[", deep, "]", size))},
  };

  User("cp src/unread.json json/");
  ASSERT_TRUE(d_->WaitForLine("msg=\"Upload finished\" file=" + json_ + "/unread.json", 30s)) << d_->Output();
  ASSERT_EQ(server.Count(), 1u);
  EXPECT_EQ(server.Requests()[0].body, "{}");

  User("cp src/dense1.json src/dense2.json src/deep.json json/");
  for (const auto& [name, bytes] : refused) {
    const std::string file = json_ + "/" + name;
    ASSERT_TRUE(d_->WaitForLine("msg=\"Upload attempt failed\" file=" + file + " attempt=1", 30s)) << d_->Output();
    const std::string line = d_->LinesWith("msg=\"Upload attempt failed\" file=" + file + " attempt=1")[0];
    EXPECT_NE(line.find("error=\"too many values in " + name + ": the values kept need more than " +
                        std::to_string(2 * bytes + 16384) + " bytes at offset "),
              npos)
        << line;
  }
  ExpectPeakRssBelow(d_->Pid(), kBoundKb);
  EXPECT_EQ(server.Count(), 1u);
  d_->Signal(SIGTERM);
  EXPECT_EQ(d_->Wait(30s), 0) << d_->Output();
}

// A server that takes requests and never answers, 60 hard links (the
// user's own) to one 15 MiB incident: the bodies held in flight stay within
// the byte budget, the rest wait their turn without their files read, and
// SIGTERM ends them all.
TEST_F(MemoryE2E, BodiesInFlightAreBoundedByBytes) {
  TestHttpServer server([](const HttpExchange&, size_t) {
    HttpReply r;
    r.hang = true;
    return r;
  });
  ASSERT_TRUE(Start(server.Base()));
  Fixture("big.json", "{\"casenumber\":1,\"caseinfo\":\"" + std::string((15u << 20) - 64, 'i') + "\"}");
  User("cp src/big.json json/big.json && for i in $(seq 1 59); do ln json/big.json json/link$i.json; done");
  ASSERT_TRUE(server.WaitForRequests(1, 30s)) << d_->Output();
  // The links settle 2 s after their last event; give the rest of them time
  // to pile up behind the first.
  std::this_thread::sleep_for(5s);
  ExpectPeakRssBelow(d_->Pid(), kBoundKb);
  std::printf("%zu requests in flight\n", server.Count());
  EXPECT_LE(server.Count(), 4u) << "at most 64 MiB of bodies";
  d_->Signal(SIGTERM);
  EXPECT_EQ(d_->Wait(30s), 0) << d_->Output();
  EXPECT_EQ(d_->LinesWith("msg=\"Upload cancelled\"").size(), 60u);
}

}  // namespace
}  // namespace yorv::e2e
