// `validate` through the real binary at its real configuration path.
#include <gtest/gtest.h>

#include <filesystem>

#include "sandbox.h"

namespace yorv::e2e {
namespace {

namespace fs = std::filesystem;

const char kFailedLoad[] = "Failed to load configuration: ";
const char kInvalid[] = "Configuration is invalid: ";

class ValidateE2E : public ::testing::Test {
 protected:
  void SetUp() override { YORV_REQUIRE_SANDBOX(); }
  std::string Dir(const std::string& name) { return sb_.DataDir() + "/" + name; }
  // A complete, valid configuration with the given address.
  std::string Doc(const std::string& url) {
    return R"({"api_key":"k","api_url":")" + url + R"(","json_dir":")" + Dir("json") + R"("})";
  }
  Sandbox sb_;
};

TEST_F(ValidateE2E, MissingAndUnreadableFile) {
  RunResult r = sb_.Run({"validate"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, std::string(kFailedLoad) + "open /etc/vantrel-yorv-connect.json: no such file or directory\n");
  EXPECT_EQ(r.err, "");

  sb_.WriteConfig(Doc("http://h"));
  RunOptions nobody;
  nobody.run_as_nobody = true;
  r = sb_.Run({"validate"}, nobody);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, std::string(kFailedLoad) + "open /etc/vantrel-yorv-connect.json: permission denied\n");
}

TEST_F(ValidateE2E, Addresses) {
  struct Case {
    std::string url;
    std::string out;
  };
  const Case cases[] = {
      {"  HTTPS://192.0.2.10:8443/base/?x=1#top  ", "Configuration is valid.\n"},
      {"http://user:secret@h.example:81/p", "Configuration is valid.\n"},
      {"ftp://192.0.2.10", std::string(kFailedLoad) + "api_url is invalid: scheme must be http or https\n"},
      {"", std::string(kFailedLoad) + "api_url is invalid: scheme must be http or https\n"},
      {"  ", std::string(kFailedLoad) + "api_url is invalid: scheme must be http or https\n"},
      {"http://", std::string(kFailedLoad) + "api_url is invalid: host is missing\n"},
      {"http:/only/path", std::string(kFailedLoad) + "api_url is invalid: host is missing\n"},
  };
  for (const Case& c : cases) {
    sb_.WriteConfig(Doc(c.url));
    RunResult r = sb_.Run({"validate"});
    EXPECT_EQ(r.out, c.out) << c.url;
    EXPECT_EQ(r.status, c.out == "Configuration is valid.\n" ? 0 : 1) << c.url;
  }
}

TEST_F(ValidateE2E, ReadFormAndMalformedFiles) {
  sb_.WriteConfig(R"({"API_KEY":"k","Api_Url":"http://h","JSON_DIR":")" + Dir("j") + R"(","other":1})");
  EXPECT_EQ(sb_.Run({"validate"}).out, "Configuration is valid.\n");

  const std::string malformed[] = {
      R"({"api_key":"k")",  // truncated
      "\xEF\xBB\xBF{}",     // byte-order mark
      R"(["api_key"])",     // not an object
      std::string(5000, '[') + std::string(5000, ']'),
      "{\"api_key\":\"\xFF\xFE\"}",             // invalid UTF-8
      R"({"api_key":1,"api_url":"http://h"})",  // wrong type
      R"({} {})",                               // trailing data
  };
  for (const std::string& doc : malformed) {
    sb_.WriteConfig(doc);
    RunResult r = sb_.Run({"validate"});
    EXPECT_EQ(r.status, 1) << doc.substr(0, 40);
    EXPECT_TRUE(r.out.starts_with(kFailedLoad)) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  }
  // A huge value is read whole, not a crash.
  sb_.WriteConfig(R"({"api_key":")" + std::string(8 << 20, 'k') + R"(","api_url":"http://h","json_dir":")" + Dir("j") +
                  R"("})");
  EXPECT_EQ(sb_.Run({"validate"}).out, "Configuration is valid.\n");
}

TEST_F(ValidateE2E, ProblemsInOrderAndDirectoriesCreated) {
  sb_.WriteConfig(R"({"api_key":" ","api_url":"http://h","json_dir":"","quarantine_dir":"."})");
  RunResult r = sb_.Run({"validate"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, std::string(kInvalid) +
                       "invalid configuration: api_key must not be empty; json_dir must not be empty; "
                       "quarantine_dir must not be the same as pdf_dir or json_dir\n");

  WriteText(Dir("taken"), "x");
  sb_.WriteConfig(R"({"api_key":"k","api_url":"http://h","pdf_dir":")" + Dir("taken") + R"(","json_dir":")" +
                  Dir("a/b/json") + R"(","quarantine_dir":")" + Dir("q/r") + R"("})");
  r = sb_.Run({"validate"});
  EXPECT_EQ(r.out, std::string(kInvalid) +
                       "invalid configuration: pdf_dir is not writable: "
                       "directory could not be created/found: mkdir " +
                       Dir("taken") + ": not a directory\n");
  EXPECT_EQ(FileMode(Dir("a")), 0755u);
  EXPECT_EQ(FileMode(Dir("a/b/json")), 0755u);
  EXPECT_EQ(FileMode(Dir("q/r")), 0755u);
  for (auto& e : fs::recursive_directory_iterator(sb_.DataDir())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".yorv-connect-write-test-")) << e.path();
  }

  // A directory the user may not write into: the bare creation error.
  fs::create_directory(Dir("ro"));
  fs::permissions(Dir("ro"), fs::perms(0555));
  sb_.WriteConfig(R"({"api_key":"k","api_url":"http://h","json_dir":")" + Dir("ro") + R"("})");
  chmod(sb_.ConfigPath().c_str(), 0644);
  RunOptions nobody;
  nobody.run_as_nobody = true;
  r = sb_.Run({"validate"}, nobody);
  EXPECT_TRUE(r.out.starts_with(std::string(kInvalid) + "invalid configuration: json_dir is not writable: open " +
                                Dir("ro") + "/.yorv-connect-write-test-"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with(": permission denied\n")) << r.out;
}

// A directory the daemon's user may write and search but not read passes
// `validate` (a file can be made and removed there); the daemon's start
// then fails to watch it and says so.
TEST_F(ValidateE2E, DirectoryThatCanBeWrittenButNotRead) {
  fs::create_directory(Dir("wx"));
  fs::permissions(Dir("wx"), fs::perms(0333));
  sb_.WriteConfig(R"({"api_key":"k","api_url":"http://127.0.0.1:9","json_dir":")" + Dir("wx") + R"("})");
  chmod(sb_.ConfigPath().c_str(), 0644);
  RunOptions nobody;
  nobody.run_as_nobody = true;
  RunResult r = sb_.Run({"validate"}, nobody);
  EXPECT_EQ(r.out, "Configuration is valid.\n");
  EXPECT_EQ(r.status, 0);

  r = sb_.Run({"daemon"}, nobody);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("level=ERROR msg=\"Failed to watch directory\" path=" + Dir("wx") +
                       " error=\"inotify_add_watch " + Dir("wx") + ": permission denied\"\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Invalid config"), std::string::npos) << r.out;
}

// An address that does not parse is echoed without the password it holds,
// by `validate` and in the daemon's record alike.
TEST_F(ValidateE2E, InvalidAddressIsShownWithoutItsPassword) {
  sb_.WriteConfig(Doc("https://svc:pa55-w0rd@h.example:8443/a b"));
  const std::string shown = "api_url is invalid: parse \"https://svc:xxxxx@h.example:8443/a b\": invalid URL syntax (";
  RunResult r = sb_.Run({"validate"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with(std::string(kFailedLoad) + shown)) << r.out;
  RunResult d = sb_.Run({"daemon"});
  EXPECT_EQ(d.status, 1);
  const std::string logged =
      "api_url is invalid: parse \\\"https://svc:xxxxx@h.example:8443/a b\\\": invalid URL syntax (";
  EXPECT_NE(
      d.out.find("level=ERROR msg=\"Failed to load config. Please run 'yorv-connect config'.\" error=\"" + logged),
      std::string::npos)
      << d.out;
  for (const std::string& text : {r.out, r.err, d.out, d.err}) EXPECT_EQ(text.find("pa55"), std::string::npos) << text;
}

}  // namespace
}  // namespace yorv::e2e
