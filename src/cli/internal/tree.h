// The command tree: a root with no body, twelve commands, `help` and
// `completion`, and the parse that runs one command; what `help`, the
// completion scripts and the manual page are made from.
#pragma once

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace yorv::cli {

struct Flag {
  std::string name;  // long form only, e.g. "version"
  std::string help;
  std::string default_value;
  // "string", "int", or "bool" (given alone it is "true"; --name=false too).
  std::string kind = "string";
};

// What a command body receives: its flag values (every declared flag, with
// its default when not given) and the positional words, which it may ignore.
struct Invocation {
  std::map<std::string, std::string> flags;
  std::vector<std::string> args;
};

struct Command {
  std::string name;
  std::string short_desc;
  std::string example;  // lines already indented; may be empty
  std::vector<Flag> flags;
  // Returns the process's exit status.
  std::function<int(const Invocation&)> body;
  std::string args;     // the positional words in the usage line, e.g. " FILE..."
  size_t min_args = 0;  // fewer is a usage error
  // A usage error in the flag values, or empty.
  std::function<std::string(const Invocation&)> check;
  // More about the command, a paragraph shown by its help below the short
  // description; made only when asked for (it may look at the build's key).
  std::function<std::string()> long_desc;
};

struct Tree {
  std::string name;  // the usage word
  std::vector<std::string> aliases;
  std::string short_desc;
  std::string long_desc;
  std::vector<Command> commands;  // in the order they were added
};

// Parses `args` (without the program name) against `tree`, runs at most one
// body, and returns the exit status. Help goes to `out`, usage errors to `err`.
int Dispatch(const Tree& tree, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The shell-completion script for "bash", "zsh", "fish" or "powershell";
// empty for any other shell.
std::string CompletionScript(const Tree& tree, const std::string& shell);

// The program's own tree with the real bodies; `update` downloads from
// `registry_base` and installs only what `release_key_pem` (Ed25519, PEM;
// empty: no check) signed.
Tree ProgramTree(const std::string& registry_base, const std::string& release_key_pem = "");

}  // namespace yorv::cli
