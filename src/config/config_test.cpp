/*
 * Covers the configuration record from raw text to written form: address normalising, the JSON
 * read form, loading from disk, validation with the directories it creates, and the bytes that are
 * saved. ParseConfig is called directly to see a record before normalising, and LoadConfig to see
 * reading, parsing and normalising in sequence. Tests that touch the disk share a fixture with a
 * fresh directory for each test; the others work in memory. Many error texts are compared whole,
 * so their wording and the order of joined problems are fixed here too.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/config.h"
#include "config/internal/config_file.h"

namespace yorv {
namespace {

namespace fs = std::filesystem;

// The scheme is lower-cased but the host keeps its case; user name, password, path, query and
// fragment are dropped.
TEST(NormalizeBaseUrl, Table) {
  struct Case {
    const char* in;
    const char* want;   // normalised form, or nullptr on error
    const char* error;  // expected error text when want is nullptr (nullptr: any)
  };
  const Case cases[] = {
      {"  HTTPS://192.0.2.10:8443/base/?x=1#top  ", "https://192.0.2.10:8443", nullptr},
      {"http://user:pw@Example.COM/p", "http://Example.COM", nullptr},
      {"http://[::1]:8080/", "http://[::1]:8080", nullptr},
      {"HtTp://h", "http://h", nullptr},
      {"\xC2\xA0https://h.example\t", "https://h.example", nullptr},
      {"ftp://192.0.2.10", nullptr, "scheme must be http or https"},
      {"", nullptr, "scheme must be http or https"},
      {"   ", nullptr, "scheme must be http or https"},
      {"192.0.2.10:8443", nullptr, "parse \"192.0.2.10:8443\": invalid URL syntax (mismatch)"},
      {"h.example/x", nullptr, "scheme must be http or https"},
      {"http://", nullptr, "host is missing"},
      {"http:/just/a/path", nullptr, "host is missing"},
      {"http:relative", nullptr, "host is missing"},
      {"http://h:abc", nullptr, nullptr},
      {"http://a:b@c:d@host/", nullptr, nullptr},
      {"http://exa mple.com", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    Result<std::string> got = NormalizeBaseUrl(c.in);
    if (c.want) {
      // ASSERT leaves the test at once, since the next line reads the value that a failed result
      // does not have.
      ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in << " gave " << *got;
      if (c.error) {
        EXPECT_EQ(got.error().Text(), c.error) << c.in;
      }
    }
  }
}

// An address no parser accepts is echoed in the error without its password.
TEST(NormalizeBaseUrl, ErrorsShowNoPassword) {
  // A space breaks each address at a different place: in the password, in the host, and in a
  // password with no scheme before it.
  for (const char* url : {"https://svc:pa55 word@h.example/x", "http://svc:pa55word@h ost:81", "svc:pa55 word@h"}) {
    Result<std::string> got = NormalizeBaseUrl(url);
    ASSERT_FALSE(got) << url;
    // Searching for the first half of the password also catches a mask that covers only the part
    // after the space.
    EXPECT_EQ(got.error().Text().find("pa55"), std::string::npos) << got.error().Text();
    EXPECT_TRUE(got.error().Text().starts_with("parse \"")) << got.error().Text();
    // The user name and the start of the host stay in the message, so a reader can still tell
    // which address was meant.
    EXPECT_NE(got.error().Text().find("svc:xxxxx@h"), std::string::npos) << got.error().Text();
  }
}

TEST(NormalizeConfig, FailureLeavesRecordAndWraps) {
  Config cfg{.api_url = "http://"};
  // The returned error wraps the plain one: Text() carries the field's prefix, and Cause() gives
  // back the error without it.
  Error err = NormalizeConfig(cfg);
  EXPECT_EQ(err.Text(), "api_url is invalid: host is missing");
  EXPECT_EQ(err.Cause().Text(), "host is missing");
  EXPECT_EQ(cfg.api_url, "http://");
}

TEST(ParseConfig, ReadForm) {
  struct Case {
    const char* doc;
    Config want;
    // Checked separately from want, because a failing parse may still fill fields: with
    // "api_key":5, the values of json_dir and pdf_dir are read and the call fails.
    bool fails;
  };
  // The Kelvin sign's literal is split before "ey" because a hex escape takes every hex digit that
  // follows, and the e would be read as part of it. A null value counts as absent, whereas a
  // leading byte order mark is a syntax error.
  const Case cases[] = {
      {R"({"api_key":" k ","api_url":"u","pdf_dir":"p","json_dir":"j","quarantine_dir":"q"})",
       {" k ", "u", "p", "j", "q"},
       false},
      {R"({"API_KEY":"k","Json_Dir":"j","extra":1})", {.api_key = "k", .json_dir = "j"}, false},
      // The exact key wins over a case-folded one, wherever it stands.
      {R"({"api_key":"exact","API_KEY":"folded"})", {.api_key = "exact"}, false},
      {R"({"API_KEY":"folded","api_key":"exact"})", {.api_key = "exact"}, false},
      {"{\"api_\xE2\x84\xAA"
       "ey\":\"kelvin\"}",
       {.api_key = "kelvin"},
       false},
      {R"({"api_key":"first","api_key":"last"})", {.api_key = "last"}, false},
      {R"({"api_key":null,"json_dir":"j"})", {.json_dir = "j"}, false},
      {R"({"api_key":5,"json_dir":"j","pdf_dir":"p"})", {.pdf_dir = "p", .json_dir = "j"}, true},
      {R"({"json_dir":"j","api_key":[1]})", {.json_dir = "j"}, true},
      {R"({"json_dir":"j"} {})", {}, true},
      {R"({"json_dir":"j",)", {}, true},
      {R"(["json_dir"])", {}, true},
      {"\xEF\xBB\xBF{}", {}, true},
      {"", {}, true},
      {R"({"json_dir":"j","catch_up":true})", {.json_dir = "j", .catch_up = true}, false},
      {R"({"catch_up":null,"json_dir":"j"})", {.json_dir = "j"}, false},
      {R"({"Catch_Up":true,"catch_up":false})", {}, false},
      {R"({"catch_up":false,"CATCH_UP":true})", {}, false},
      {R"({"catch_up":"true","json_dir":"j"})", {.json_dir = "j"}, true},
      {R"({"catch_up":1,"api_key":"k"})", {.api_key = "k"}, true},
  };
  for (const Case& c : cases) {
    // A new record for each case, so that a value left by an earlier one cannot satisfy the
    // comparison.
    Config cfg;
    Error err = ParseConfig(c.doc, cfg);
    EXPECT_EQ(bool(err), c.fails) << c.doc << ": " << err.Text();
    EXPECT_EQ(cfg, c.want) << c.doc;
  }
}

TEST(ParseConfig, HostileInputFailsCleanly) {
  Config cfg;
  // An Error converts to true when it holds a failure. This many open brackets exceeds the
  // parser's depth limit, so the nesting is refused instead of followed.
  EXPECT_TRUE(ParseConfig(std::string(100000, '['), cfg));
  // The byte 0xFF never occurs in valid UTF-8, so the string is a syntax error.
  EXPECT_TRUE(ParseConfig("{\"api_key\":\"\xFF\"}", cfg));
  // Length alone is no reason to refuse: 5 << 20 is 5,242,880 bytes in one value, and all of them
  // must arrive.
  std::string huge = "{\"api_key\":\"" + std::string(5 << 20, 'k') + "\"}";
  EXPECT_FALSE(ParseConfig(huge, cfg));
  EXPECT_EQ(cfg.api_key.size(), size_t(5 << 20));
}

// Gives each test its own directory, so tests can run side by side and leave nothing behind.
class TempDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array is needed, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/yorv-cfg-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    // Removing an entry needs write permission on the directory that holds it, so the root is
    // opened up before the tree is deleted.
    fs::permissions(root_, fs::perms::all, fs::perm_options::add);
    fs::remove_all(root_);
  }
  std::string root_;
};

TEST_F(TempDirs, LoadConfigHandsBackWhatWasRead) {
  const std::string path = root_ + "/c.json";
  // The old key shows that the record is reset even when the file cannot be opened.
  Config cfg{.api_key = "stale"};
  Error err = LoadConfig(path, cfg);
  EXPECT_EQ(err.Text(), "open " + path + ": no such file or directory");
  EXPECT_EQ(cfg, Config{});

  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // next line loads it.
  std::ofstream(path) << R"({"api_key":"k","api_url":" HTTPS://h:1/x ","json_dir":"j"})";
  EXPECT_FALSE(LoadConfig(path, cfg));
  EXPECT_EQ(cfg, (Config{.api_key = "k", .api_url = "https://h:1", .json_dir = "j"}));

  std::ofstream(path) << R"({"api_key":"k","api_url":"ftp://h"})";
  err = LoadConfig(path, cfg);
  EXPECT_EQ(err.Text(), "api_url is invalid: scheme must be http or https");
  // A refused address stays as it was written, next to the other fields, so a caller can still
  // show what the file held.
  EXPECT_EQ(cfg.api_url, "ftp://h");
  EXPECT_EQ(cfg.api_key, "k");
}

TEST_F(TempDirs, ValidateReportsEveryProblemInOrder) {
  // A key of white space counts as empty, and an empty pdf_dir is allowed. The quarantine_dir of
  // "." is reported as equal to a directory left empty.
  Config cfg{.api_key = " ", .api_url = "https://h", .pdf_dir = "", .json_dir = "", .quarantine_dir = "."};
  EXPECT_EQ(ValidateConfig(cfg).Text(),
            "invalid configuration: api_key must not be empty; json_dir must not be empty; "
            "quarantine_dir must not be the same as pdf_dir or json_dir");

  // The three directories are spelled differently but reduce to the same path, root_ + "/srv/in",
  // so both comparison problems must appear after the address problem.
  cfg = {.api_key = "k",
         .api_url = "ftp://h",
         .pdf_dir = root_ + "/srv/in/",
         .json_dir = root_ + "/srv/./in",
         .quarantine_dir = root_ + "/srv/in/sub/.."};
  EXPECT_EQ(ValidateConfig(cfg).Text(),
            "invalid configuration: api_url is invalid: scheme must be http or https; "
            "pdf_dir and json_dir must be different directories; "
            "quarantine_dir must not be the same as pdf_dir or json_dir");
  // The directories were still created and tested.
  EXPECT_TRUE(fs::is_directory(root_ + "/srv/in"));
}

// A control character anywhere in a setting refuses it before any
// directory is made from it: a NUL would cut the path short.
TEST_F(TempDirs, ValidateRefusesControlCharacters) {
  // Valid as it stands, so the one field changed per case accounts for the only problem reported.
  const Config good{.api_key = "k", .api_url = "http://h", .pdf_dir = root_ + "/p", .json_dir = root_ + "/j"};
  struct Case {
    std::string Config::*field;
    std::string value;
    std::string problem;
  };
  // The NUL is added as a counted string because inside a plain literal it would end the text
  // there.
  const Case cases[] = {
      {&Config::json_dir, root_ + "/in" + std::string(1, '\0') + "x", "json_dir must not hold control characters"},
      {&Config::pdf_dir, root_ + "/in\tx", "pdf_dir must not hold control characters"},
      {&Config::quarantine_dir, root_ + "/in\x1b[0m", "quarantine_dir must not hold control characters"},
      {&Config::quarantine_dir, root_ + "/in\x7f", "quarantine_dir must not hold control characters"},
      {&Config::api_key, "k\r\nX-Injected: 1", "api_key must not hold control characters"},
      {&Config::api_url, "http://h\x01", "api_url must not hold control characters"},
  };
  for (const Case& c : cases) {
    Config cfg = good;
    cfg.*c.field = c.value;
    EXPECT_EQ(ValidateConfig(cfg).Text(), "invalid configuration: " + c.problem) << c.value;
    // The path with the NUL would be cut to exactly this name, so its absence shows that no
    // directory was made from the bad value.
    EXPECT_FALSE(fs::exists(root_ + "/in")) << c.value;
  }
}

TEST_F(TempDirs, ValidateCreatesDirectoriesAndLeavesNoTestFile) {
  // The mask is fixed so that the expected mode does not depend on the environment: 0777 without
  // 022 gives 0755. It belongs to the whole process and is put back after the call.
  mode_t old = umask(022);
  Config cfg{.api_key = "k",
             .api_url = "http://h",
             .pdf_dir = root_ + "/p/q",
             .json_dir = root_ + "/j",
             .quarantine_dir = root_ + "/x/y/z"};
  EXPECT_FALSE(ValidateConfig(cfg)) << ValidateConfig(cfg).Text();
  umask(old);
  // "/x" is only a parent of a configured directory, yet must get the same mode as the final ones.
  for (const char* d : {"/p/q", "/j", "/x/y/z", "/x"}) {
    EXPECT_TRUE(fs::is_directory(root_ + d));
    EXPECT_EQ(fs::status(root_ + d).permissions(), fs::perms(0755)) << d;
  }
  for (auto& e : fs::recursive_directory_iterator(root_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".yorv-connect-write-test-")) << e.path();
  }
}

TEST_F(TempDirs, ValidateDirectoryErrors) {
  std::ofstream(root_ + "/file") << "x";
  Config cfg{.api_key = "k", .api_url = "http://h", .pdf_dir = root_ + "/file", .json_dir = root_ + "/j"};
  EXPECT_EQ(ValidateConfig(cfg).Text(),
            "invalid configuration: pdf_dir is not writable: "
            "directory could not be created/found: mkdir " +
                root_ + "/file: not a directory");
  // Mode bits do not stop root from writing, so the rest holds only for an ordinary user. The
  // check above needs no such condition, since a regular file cannot serve as a directory for
  // anyone.
  if (geteuid() == 0) GTEST_SKIP() << "root may write into a read-only directory";
  fs::create_directory(root_ + "/ro");
  fs::permissions(root_ + "/ro", fs::perms(0555));
  // Cleared so that the earlier pdf_dir problem does not come first in the message.
  cfg.pdf_dir = "";
  cfg.json_dir = root_ + "/ro";
  Error err = ValidateConfig(cfg);
  // Only both ends are compared, because the test file's name has a unique part in the middle.
  EXPECT_TRUE(err.Text().starts_with("invalid configuration: json_dir is not writable: open " + root_ +
                                     "/ro/.yorv-connect-write-test-"))
      << err.Text();
  EXPECT_TRUE(err.Text().ends_with(": permission denied"));
}

TEST(ConfigFileText, WrittenFormBytes) {
  Config cfg{.api_key = "k\"<&>",
             .api_url = "https://h:1",
             .pdf_dir = "",
             .json_dir = "/j\xFF",
             .quarantine_dir = "\xE2\x80\xA8\xC3\xA9"};
  EXPECT_EQ(ConfigFileText(cfg),
            "{\n"
            "  \"api_key\": \"k\\\"\\u003c\\u0026\\u003e\",\n"
            "  \"api_url\": \"https://h:1\",\n"
            "  \"pdf_dir\": \"\",\n"
            "  \"json_dir\": \"/j\\ufffd\",\n"
            "  \"quarantine_dir\": \"\\u2028\xC3\xA9\"\n"
            "}");
  // Written text must read back to an equal record with catch_up on or off. ParseConfig does not
  // normalise, so "b" can stand in as an address.
  for (bool catch_up : {false, true}) {
    const Config cfg{"a", "b", "c", "d", "e", catch_up};
    Config back;
    EXPECT_FALSE(ParseConfig(ConfigFileText(cfg), back));
    EXPECT_EQ(back, cfg);
  }
}

TEST(ConfigFileText, CatchUpIsASixthLineOnlyWhenOn) {
  Config cfg{.api_key = "k", .api_url = "http://h", .json_dir = "/j", .catch_up = true};
  EXPECT_EQ(ConfigFileText(cfg),
            "{\n"
            "  \"api_key\": \"k\",\n"
            "  \"api_url\": \"http://h\",\n"
            "  \"pdf_dir\": \"\",\n"
            "  \"json_dir\": \"/j\",\n"
            "  \"quarantine_dir\": \"\",\n"
            "  \"catch_up\": true\n"
            "}");
  cfg.catch_up = false;
  EXPECT_EQ(ConfigFileText(cfg).find("catch_up"), std::string::npos);
  // With the sixth line gone, quarantine_dir is last again and must have no comma after it.
  EXPECT_TRUE(ConfigFileText(cfg).ends_with("  \"quarantine_dir\": \"\"\n}"));
}

// The message names the key and both types, but not the value found.
TEST(ParseConfig, CatchUpTypeError) {
  Config cfg;
  EXPECT_EQ(ParseConfig(R"({"catch_up":"yes"})", cfg).Text(),
            "cannot read \"catch_up\": expected a boolean, found string");
}

}  // namespace
}  // namespace yorv
