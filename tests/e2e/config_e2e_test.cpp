// The `config` dialogue through the real binary, answers piped to its
// standard input.
#include <gtest/gtest.h>

#include <filesystem>

#include "sandbox.h"

namespace yorv::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kHeader = "=== yorv-connect configuration ===\n";
const std::string kHints =
    "Current values shown in [brackets]. Press Enter to keep, or type a new value.\n"
    "Optional fields: enter - to clear the current value.\n\n";
const std::string kUrl = "Vantrel WebAPI URL";
const std::string kKey = "API Key";
const std::string kJson = "Path to JSON directory (e.g. /home/pi/jsons)";
const std::string kPdf = "Path to PDF directory (optional, e.g. /home/pi/pdfs)";
const std::string kQuar = "Path to quarantine directory (optional, e.g. /home/pi/quarantine)";
const std::string kPlainPrompts = kUrl + ": " + kKey + ": " + kJson + ": " + kPdf + ": " + kQuar + ": ";
const std::string kSaved = "Configuration saved successfully at /etc/vantrel-yorv-connect.json\n";
const std::string kBadScheme = "Configuration is invalid: api_url is invalid: scheme must be http or https\n";
const std::string kSaveFailed = "Failed to save config (did you run with sudo?): ";

// The written form, from values that need no escaping beyond what the
// caller already did.
std::string Written(const std::string& key, const std::string& url, const std::string& pdf, const std::string& json,
                    const std::string& quarantine) {
  return "{\n  \"api_key\": \"" + key + "\",\n  \"api_url\": \"" + url + "\",\n  \"pdf_dir\": \"" + pdf +
         "\",\n  \"json_dir\": \"" + json + "\",\n  \"quarantine_dir\": \"" + quarantine + "\"\n}";
}

class ConfigE2E : public ::testing::Test {
 protected:
  void SetUp() override { YORV_REQUIRE_SANDBOX(); }
  std::string Dir(const std::string& name) { return sb_.DataDir() + "/" + name; }
  RunResult Config(const std::string& answers, RunOptions opts = {}) {
    opts.stdin_data = answers;
    RunResult r = sb_.Run({"config"}, opts);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    return r;
  }
  // A complete stored configuration, in the written form.
  std::string Complete() { return Written("stored-key", "http://h.example", Dir("pdf"), Dir("json"), Dir("q")); }
  std::string CompletePrompts() {
    return kUrl + " [http://h.example]: " + kKey + " [********]: " + kJson + " [" + Dir("json") + "]: " + kPdf + " [" +
           Dir("pdf") + "] (- to clear): " + kQuar + " [" + Dir("q") + "] (- to clear): ";
  }
  Sandbox sb_;
};

TEST_F(ConfigE2E, FirstConfiguration) {
  // Nothing typed: the empty address fails normalisation and nothing is written.
  RunResult r = Config("");
  EXPECT_EQ(r.out, kHeader + kPlainPrompts + kBadScheme);
  EXPECT_FALSE(Exists(sb_.ConfigPath()));

  // One block of answers, one line each; the last one without a line feed.
  const std::string answers =
      "  https://192.0.2.10:8443/api/?x=1  \n"
      "\xC2\xA0k<e>&y\"\\\xE2\x80\xA8\xFFz \n"
      "  " +
      Dir("json") +
      " \r\n"
      "\n" +
      Dir("q/deep");
  r = Config(answers);
  EXPECT_EQ(r.out, kHeader + kPlainPrompts + kSaved);
  EXPECT_EQ(ReadText(sb_.ConfigPath()), Written("k\\u003ce\\u003e\\u0026y\\\"\\\\\\u2028\\ufffdz",
                                                "https://192.0.2.10:8443", "", Dir("json"), Dir("q/deep")));
  EXPECT_EQ(FileMode(sb_.ConfigPath()), 0600u);
  EXPECT_TRUE(fs::is_directory(Dir("json")));
  EXPECT_EQ(FileMode(Dir("q")), 0755u);
  EXPECT_TRUE(fs::is_directory(Dir("q/deep")));
}

TEST_F(ConfigE2E, EnterKeepsStoredValuesUntrimmed) {
  // A hand-edited file: compact, loose mode, values with surrounding spaces.
  sb_.WriteConfig(R"({"api_key":"  secret key  ","api_url":" HTTPS://H.example:81/x ","pdf_dir":")" + Dir("pdf ") +
                  R"(","json_dir":")" + Dir("json") + R"("})");
  chmod(sb_.ConfigPath().c_str(), 0644);
  RunResult r = Config("\n\n\n\n\n");
  EXPECT_EQ(r.out, kHeader + kHints + kUrl + " [https://H.example:81]: " + kKey + " [********]: " + kJson + " [" +
                       Dir("json") + "]: " + kPdf + " [" + Dir("pdf ") + "] (- to clear): " + kQuar + ": " + kSaved);
  EXPECT_EQ(r.out.find("secret"), std::string::npos);
  const std::string want = Written("  secret key  ", "https://H.example:81", Dir("pdf "), Dir("json"), "");
  EXPECT_EQ(ReadText(sb_.ConfigPath()), want);
  EXPECT_EQ(FileMode(sb_.ConfigPath()), 0600u);
  EXPECT_TRUE(fs::is_directory(Dir("pdf ")));

  // Standard input empty from the start: the same values are saved again.
  r = Config("");
  EXPECT_TRUE(r.out.ends_with(kQuar + ": " + kSaved)) << r.out;
  EXPECT_EQ(ReadText(sb_.ConfigPath()), want);
}

TEST_F(ConfigE2E, HyphenClearsOnlyOptionalFields) {
  sb_.WriteConfig(Complete());
  RunResult r = Config(" \t\n-\n-\n-\n - \n");
  EXPECT_EQ(r.out, kHeader + kHints + CompletePrompts() + kSaved);
  // The blank address is kept; key and JSON directory take "-" literally.
  EXPECT_EQ(ReadText(sb_.ConfigPath()), Written("-", "http://h.example", "", "-", ""));
  EXPECT_TRUE(fs::is_directory(Dir("-")));  // relative to the working directory
}

// The catch-up switch is not asked for: the written file keeps it as found,
// and without it the file is the five-line form.
TEST_F(ConfigE2E, CatchUpIsKeptAsFound) {
  struct Case {
    std::string stored;  // the "catch_up" member of the file, or empty
    std::string want_tail;
  };
  const std::string five = Written("k2", "http://h.example", Dir("pdf"), Dir("json"), Dir("q"));
  const Case cases[] = {
      {"", five},
      {R"(,"catch_up":false)", five},
      {R"(,"catch_up":null)", five},
      {R"(,"Catch_Up":true)", five.substr(0, five.size() - 2) + ",\n  \"catch_up\": true\n}"},
  };
  for (const Case& c : cases) {
    sb_.WriteConfig(R"({"api_key":"k","api_url":"http://h.example","pdf_dir":")" + Dir("pdf") + R"(","json_dir":")" +
                    Dir("json") + R"(","quarantine_dir":")" + Dir("q") + "\"" + c.stored + "}");
    RunResult r = Config("\nk2\n");
    EXPECT_EQ(r.out, kHeader + kHints + CompletePrompts() + kSaved) << c.stored;
    EXPECT_EQ(ReadText(sb_.ConfigPath()), c.want_tail) << c.stored;
    RunResult v = sb_.Run({"validate"});
    EXPECT_EQ(v.out, "Configuration is valid.\n") << c.stored;
  }
}

TEST_F(ConfigE2E, CurrentValuesAndHintsFromWhatTheFileHeld) {
  struct Case {
    std::string file;
    std::string head;  // output up to the end of the second prompt
    std::string last;  // the final line
  };
  const Case cases[] = {
      {R"({"pdf_dir":")" + Dir("p") + R"(","json_dir":")" + Dir("j") + R"("})",
       kHeader + kUrl + ": " + kKey + ": " + kJson + " [" + Dir("j") + "]: " + kPdf + " [" + Dir("p") +
           "] (- to clear): ",
       kBadScheme},
      {R"({"api_key":"k"})", kHeader + kHints + kUrl + ": " + kKey + " [********]: ", kBadScheme},
      // A failed normalisation shows the address as written.
      {R"({"api_key":"k","api_url":" ftp://192.0.2.10/x ","json_dir":")" + Dir("j") + R"("})",
       kHeader + kHints + kUrl + " [ ftp://192.0.2.10/x ]: ", kBadScheme},
      {R"({"api_key":"k","api_url":"http://h")", kHeader + kUrl + ": " + kKey + ": ", kBadScheme},
      {R"({"api_key":1,"api_url":"http://h"})", kHeader + kHints + kUrl + " [http://h]: " + kKey + ": ",
       "Configuration is invalid: invalid configuration: api_key must not be empty; json_dir must not be empty\n"},
      {Written("k", "http://h", Dir("same"), Dir("same/."), ""), kHeader + kHints + kUrl + " [http://h]: ",
       "Configuration is invalid: invalid configuration: pdf_dir and json_dir must be different directories\n"},
  };
  for (const Case& c : cases) {
    sb_.WriteConfig(c.file);
    RunResult r = Config("");
    EXPECT_TRUE(r.out.starts_with(c.head)) << r.out;
    EXPECT_TRUE(r.out.ends_with(": " + c.last)) << r.out;
    EXPECT_EQ(ReadText(sb_.ConfigPath()), c.file);
  }
}

// A control character typed into an answer (a NUL in a directory, an
// escape sequence, a tab) refuses the configuration: nothing is saved and
// no directory is made from a path cut short.
TEST_F(ConfigE2E, ControlCharactersInAnswersAreRefused) {
  struct Case {
    std::string answers;
    std::string problem;
  };
  const Case cases[] = {
      {"http://h\nk\n" + Dir("in") + std::string(1, '\0') + "x\n", "json_dir must not hold control characters"},
      {"http://h\nk\n" + Dir("j") + "\n" + Dir("in\x1b[2J") + "\n", "pdf_dir must not hold control characters"},
      {"http://h\nk\tk\n" + Dir("j") + "\n", "api_key must not hold control characters"},
  };
  for (const Case& c : cases) {
    RunResult r = Config(c.answers);
    EXPECT_TRUE(r.out.ends_with(": Configuration is invalid: invalid configuration: " + c.problem + "\n")) << r.out;
    EXPECT_FALSE(Exists(sb_.ConfigPath()));
    EXPECT_FALSE(Exists(Dir("in")));
  }
}

TEST_F(ConfigE2E, FailedSaveLeavesTheFile) {
  // /etc read-only: validation still runs and creates the directories.
  sb_.WriteConfig(Complete());
  RunOptions ro;
  ro.etc_read_only = true;
  RunResult r = Config("", ro);
  const std::string prefix =
      kHeader + kHints + CompletePrompts() + kSaveFailed + "open /etc/.vantrel-yorv-connect.json.tmp-";
  EXPECT_TRUE(r.out.starts_with(prefix)) << r.out;
  EXPECT_TRUE(r.out.ends_with(": read-only file system\n")) << r.out;
  EXPECT_TRUE(fs::is_directory(Dir("json")));
  EXPECT_TRUE(fs::is_directory(Dir("q")));
  EXPECT_EQ(ReadText(sb_.ConfigPath()), Complete());

  // A user who may not read the root-owned file starts from nothing.
  RunOptions nobody;
  nobody.run_as_nobody = true;
  r = Config("http://h2\nk2\n" + Dir("json2") + "\n", nobody);
  EXPECT_TRUE(r.out.starts_with(kHeader + kPlainPrompts + kSaveFailed)) << r.out;
  EXPECT_TRUE(r.out.ends_with(": permission denied\n")) << r.out;
  EXPECT_TRUE(fs::is_directory(Dir("json2")));
  EXPECT_EQ(ReadText(sb_.ConfigPath()), Complete());
  EXPECT_EQ(FileMode(sb_.ConfigPath()), 0600u);
}

TEST_F(ConfigE2E, FullDiskKeepsTheOldFileWhole) {
  // /etc on a two-page file system that already holds the old file.
  sb_.WriteConfig(Complete());
  RunOptions small;
  small.etc_tmpfs_size = "8k";
  RunResult r = Config("\nk2\n", small);
  EXPECT_TRUE(r.out.ends_with(kSaved)) << r.out;
  const std::string saved = Written("k2", "http://h.example", Dir("pdf"), Dir("json"), Dir("q"));
  ASSERT_EQ(ReadText(sb_.ConfigPath()), saved);

  // A key longer than the reader's buffer and than the space left: rewriting
  // in place would leave a truncated file here.
  const std::string huge(10000, 'k');
  r = Config("\n" + huge + "\n", small);
  EXPECT_TRUE(r.out.starts_with(kHeader + kHints)) << r.out;
  EXPECT_NE(r.out.find(kSaveFailed + "write /etc/.vantrel-yorv-connect.json.tmp-"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with(": no space left on device\n")) << r.out;
  const std::string now = ReadText(sb_.ConfigPath());
  EXPECT_TRUE(now == saved) << now.size() << " bytes: " << now.substr(0, 80);
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(sb_.EtcDir())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"vantrel-yorv-connect.json"});
}

}  // namespace
}  // namespace yorv::e2e
