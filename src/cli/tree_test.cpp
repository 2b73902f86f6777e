/*
 * Checks `Dispatch` and the completion scripts against the program's real command tree, with each
 * body replaced by one that records its call. A test builds a `Recorded`, passes words to `Run`,
 * and looks at the status, the two captured streams and the recorded calls. No real command body
 * is run, so names, flags, defaults and messages are tested without acting on the machine.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "cli/internal/tree.h"

namespace yorv::cli {
namespace {

// The program's own tree (names, texts, flags) with bodies that only record.
struct Recorded {
  Tree tree = ProgramTree("");
  std::vector<std::string> calls;
  Recorded() {
    for (Command& c : tree.commands) {
      // The body keeps a pointer to this object, so a `Recorded` must stay where it was built: a
      // copy's bodies would still record into the first one. The name is copied into the lambda. A
      // record reads "name --flag=value... words...", with defaults included because the parser
      // fills them in.
      c.body = [this, name = c.name](const Invocation& inv) {
        std::string call = name;
        for (const auto& [k, v] : inv.flags) call += " --" + k + "=" + v;
        for (const auto& a : inv.args) call += " " + a;
        calls.push_back(call);
        return 0;
      };
    }
  }
  struct Out {
    int status;
    std::string out, err;
  };
  Out Run(const std::vector<std::string>& args) {
    std::ostringstream o, e;
    int status = Dispatch(tree, args, o, e);
    return {status, o.str(), e.str()};
  }
};

TEST(Dispatch, RootHelp) {
  Recorded r;
  // Three routes lead to the root help: no words at all, a help flag in first place, and "help"
  // without a topic.
  for (const auto& args : {std::vector<std::string>{}, {"--help"}, {"-h"}, {"help"}}) {
    auto res = r.Run(args);
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.err, "");
    EXPECT_TRUE(res.out.starts_with(
        "A lightweight Raspberry Pi tool that automatically uploads PDF and JSON files to the Vantrel API.\n"));
    EXPECT_NE(res.out.find("yorv-connect, vantrel-yorv-connect, vqc, vtvqc, yorvc"), std::string::npos);
    // Every command, help and completion included, in name order.
    size_t last = 0;
    for (const char* name : {"completion", "config", "daemon", "help", "install", "logs", "restart", "send", "start",
                             "status", "stop", "uninstall", "update", "validate", "version"}) {
      // The line break, the indent and the space after the name tie the match to a row of the
      // command list, so a name inside a description does not count. Each position must lie beyond
      // the last one, which proves the order.
      size_t at = res.out.find("\n  " + std::string(name) + " ");
      ASSERT_NE(at, std::string::npos) << name;
      EXPECT_GT(at, last) << name;
      last = at;
    }
    EXPECT_NE(res.out.find("Show the status of the yorv-connect service"), std::string::npos);
    EXPECT_NE(res.out.find("-h, --help"), std::string::npos);
  }
  EXPECT_TRUE(r.calls.empty());
}

TEST(Dispatch, BodiesGetFlagsAndIgnoredWords) {
  // Each pair is the words given and the one record expected. "--version=" must arrive empty and
  // not as "latest", and words a command has no use for, such as "extra", are still passed on
  // rather than refused.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"update"}, "update --version=latest"},
      {{"update", "--version", "v1.2.3"}, "update --version=v1.2.3"},
      {{"update", "--version=v1.2.3"}, "update --version=v1.2.3"},
      {{"update", "--version="}, "update --version="},
      {{"update", "extra", "--version", "1.2.3"}, "update --version=1.2.3 extra"},
      {{"version", "extra", "words"}, "version extra words"},
      {{"status"}, "status"},
      {{"validate", "--", "-x"}, "validate -x"},
      {{"send", "a.json", "--dry-run", "b.pdf"}, "send --attempts=1 --dry-run=true a.json b.pdf"},
      {{"send", "--attempts=5", "--dry-run=false", "--", "-c.json"}, "send --attempts=5 --dry-run=false -c.json"},
  };
  for (const auto& [args, want] : cases) {
    Recorded r;
    auto res = r.Run(args);
    EXPECT_EQ(res.status, 0) << want;
    ASSERT_EQ(r.calls.size(), 1u) << want;
    EXPECT_EQ(r.calls[0], want);
  }
}

TEST(Dispatch, UsageErrorsGoToStderrWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string error_line;
  };
  // The refusals come from different steps: the command lookup, the flag parser, the shell list,
  // the argument count and, for "--attempts", the command's own check. The parser does not test
  // numbers, which is why only those two messages end in a range.
  const Case cases[] = {
      {{"bogus"}, "Error: unknown command \"bogus\" for \"yorv-connect\""},
      {{"--version"}, "Error: unknown flag: --version"},
      {{"update", "--version"}, "Error: flag needs an argument: --version"},
      {{"version", "--bogus"}, "Error: unknown flag: --bogus"},
      {{"status", "-x"}, "Error: unknown shorthand flag: 'x' in -x"},
      {{"completion", "tcsh"}, "Error: invalid argument \"tcsh\" for \"yorv-connect completion\""},
      {{"send"}, "Error: requires at least 1 arg(s), only received 0"},
      {{"send", "--attempts", "6", "a.json"}, "Error: invalid argument \"6\" for \"--attempts\" flag: from 1 to 5"},
      {{"send", "--attempts=x", "a.json"}, "Error: invalid argument \"x\" for \"--attempts\" flag: from 1 to 5"},
      {{"send", "--dry-run=yes", "a.json"}, "Error: invalid argument \"yes\" for \"--dry-run\" flag"},
  };
  for (const Case& c : cases) {
    Recorded r;
    auto res = r.Run(c.args);
    EXPECT_EQ(res.status, 1) << c.error_line;
    EXPECT_EQ(res.out, "");
    // The added line break makes this a match of the whole first line; the usage text or hint
    // after it is left open.
    EXPECT_TRUE(res.err.starts_with(c.error_line + "\n")) << res.err;
    EXPECT_TRUE(r.calls.empty());
  }
}

TEST(Dispatch, UnknownCommandSuggestsCloseNames) {
  Recorded r;
  auto res = r.Run({"stat"});
  // "start" is one edit from "stat" and "status" two. "stop" is also two edits away and is listed
  // after them, so the expected text is only the beginning of the list.
  EXPECT_NE(res.err.find("Did you mean this?\n\tstart\n\tstatus\n"), std::string::npos) << res.err;
  EXPECT_NE(res.err.find("Run 'yorv-connect --help' for usage."), std::string::npos);
  // Eight letters that occur in no command name are at least eight edits from each, far above the
  // limit of 2, so the hint must be absent.
  res = r.Run({"zzzzzzzz"});
  EXPECT_EQ(res.err.find("Did you mean"), std::string::npos);
}

TEST(Dispatch, CommandHelp) {
  Recorded r;
  // "help update" is dispatched again as "update --help", so all three spellings must give the
  // same content.
  for (const auto& args : {std::vector<std::string>{"help", "update"}, {"update", "--help"}, {"update", "-h"}}) {
    auto res = r.Run(args);
    EXPECT_EQ(res.status, 0);
    EXPECT_NE(res.out.find("Download the latest binary and restart the service"), std::string::npos);
    EXPECT_NE(res.out.find("Examples:\n  yorv-connect update\n  yorv-connect update --version v1.2.3\n"),
              std::string::npos)
        << res.out;
    EXPECT_NE(res.out.find("--version string"), std::string::npos);
    // The tail (default "latest") is not part of the flag's help text; the flag listing adds it
    // for a string flag with a non-empty default.
    EXPECT_NE(res.out.find("Version to download (e.g. v1.2.3), defaults to latest (default \"latest\")"),
              std::string::npos);
  }
  auto res = r.Run({"help", "status"});
  EXPECT_NE(res.out.find("Show the status of the yorv-connect service"), std::string::npos);
  // A command without an example must not leave an empty heading behind.
  EXPECT_EQ(res.out.find("Examples:"), std::string::npos);
  EXPECT_TRUE(r.calls.empty());
}

TEST(Completion, ScriptsNameEveryCommand) {
  Recorded r;
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    auto res = r.Run({"completion", shell});
    EXPECT_EQ(res.status, 0) << shell;
    for (const Command& c : r.tree.commands) EXPECT_NE(res.out.find(c.name), std::string::npos) << shell;
    // "vqc" is an alias, so finding it shows that the script serves the other names of the program
    // too.
    EXPECT_NE(res.out.find("vqc"), std::string::npos) << shell;
  }
}

}  // namespace
}  // namespace yorv::cli
