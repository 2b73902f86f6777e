/*
 * Turns the words of a command line into a call of one command's body, and writes the help, the
 * usage errors and the shell completion scripts, all from one `Tree`. `Dispatch` settles the first
 * word: root help, the built-in "help" and "completion", or a command of the tree. It hands the
 * remaining words to `ParseFlags` and runs the body only once flags, argument count and the
 * command's own check have passed. Help goes to `out` with status 0, usage errors go to `err` with
 * status 1. `ListedCommands` supplies help, suggestions and scripts with the same sorted names, so
 * a command added to the tree shows up in them without further edits here.
 */
#include <algorithm>
#include <optional>
#include <sstream>

#include "cli/internal/tree.h"

namespace yorv::cli {
namespace {

// `CompletionScript` accepts only these names. Its last branch is a plain else, so a shell added
// here without a branch of its own would get the PowerShell script. The same four names are also
// spelled out in the usage text and inside the scripts.
constexpr const char* kShells[] = {"bash", "zsh", "fish", "powershell"};

// Text that fills or exceeds the width still gets one space, so a column never runs into the next.
// At width 12, "completion" gets two spaces and a name of 12 letters gets one.
std::string Pad(const std::string& s, size_t width) {
  return s.size() >= width ? s + " " : s + std::string(width - s.size(), ' ');
}

// Levenshtein distance with two rows instead of a full table: insertion, deletion and substitution
// cost 1 each. "stat" to "start" is 1 (insert the r), "stat" to "status" is 2.
size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    std::swap(prev, cur);
  }
  // The swap leaves the finished row in `prev`. With an empty `a` the loop never runs and the
  // first row already holds the answer, the length of `b`.
  return prev[b.size()];
}

struct Entry {
  std::string name;
  std::string desc;
};

// Commands as help lists them: the program's own plus help and completion.
std::vector<Entry> ListedCommands(const Tree& tree) {
  std::vector<Entry> list;
  for (const Command& c : tree.commands) list.push_back({c.name, c.short_desc});
  list.push_back({"completion", "Generate the autocompletion script for the specified shell"});
  list.push_back({"help", "Help about any command"});
  std::sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return list;
}

// The help row comes first and is there even when `flags` is empty. Six spaces before a long name
// line it up with "--help" after "-h, ". A default is shown for an int, and for a string only when
// it is not empty; a bool shows neither type nor default.
std::string FlagLines(const std::string& owner, const std::vector<Flag>& flags) {
  std::vector<std::pair<std::string, std::string>> rows;
  rows.emplace_back("  -h, --help", "help for " + owner);
  for (const Flag& f : flags) {
    std::string help = f.help;
    if (f.kind == "string" && !f.default_value.empty()) help += " (default \"" + f.default_value + "\")";
    if (f.kind == "int") help += " (default " + f.default_value + ")";
    rows.emplace_back("      --" + f.name + (f.kind == "bool" ? "" : " " + f.kind), help);
  }
  size_t width = 0;
  // The widest left column sets the start of the help text. "      --version string" is 22
  // characters, so with it as the widest row each help text starts after 24.
  for (const auto& r : rows) width = std::max(width, r.first.size());
  std::string out = "Flags:\n";
  for (const auto& r : rows) out += Pad(r.first, width + 2) + r.second + "\n";
  return out;
}

std::string RootUsage(const Tree& tree) {
  std::string out = "Usage:\n  " + tree.name + " [command]\n\n";
  if (!tree.aliases.empty()) {
    out += "Aliases:\n  " + tree.name;
    for (const std::string& a : tree.aliases) out += ", " + a;
    out += "\n\n";
  }
  out += "Available Commands:\n";
  for (const Entry& e : ListedCommands(tree)) out += "  " + Pad(e.name, 12) + e.desc + "\n";
  out += "\n" + FlagLines(tree.name, {});
  out += "\nUse \"" + tree.name + " [command] --help\" for more information about a command.\n";
  return out;
}

// `args_word` is joined straight to the name, so it must bring its own leading space, as "
// [command]" does, or be empty. An empty `example` drops the whole Examples section.
std::string CommandUsage(const Tree& tree, const std::string& name, const std::string& example,
                         const std::vector<Flag>& flags, const std::string& args_word) {
  std::string out = "Usage:\n  " + tree.name + " " + name + args_word + " [flags]\n";
  if (!example.empty()) out += "\nExamples:\n" + example + "\n";
  out += "\n" + FlagLines(name, flags);
  return out;
}

std::string CompletionUsage(const Tree& tree) {
  std::string out = "Usage:\n  " + tree.name + " completion [bash|zsh|fish|powershell]\n\n";
  out += "Examples:\n  source <(" + tree.name + " completion bash)\n\n";
  out += FlagLines("completion", {});
  return out;
}

// The result points into `tree` and is valid only as long as its commands stay in place. "help"
// and "completion" are built in rather than looked up here, so callers must handle them first;
// null means the tree has no such command.
const Command* FindCommand(const Tree& tree, const std::string& name) {
  for (const Command& c : tree.commands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Parsed words after a command name.
struct Parsed {
  // Parsing goes on after a help flag, so a later bad flag still sets `error`. Callers test
  // `error` before `help`.
  bool help = false;
  std::string error;  // a usage error, empty when none
  // Complete only when `error` is empty: parsing stops at the first error and leaves the words
  // after it unread.
  Invocation inv;
};

// Flags and plain words may be mixed in any order; plain words keep theirs. When a flag is
// repeated, the last value wins. Only the form of bool values is checked here; an int stays text,
// and its range is left to the command's `check`.
Parsed ParseFlags(const std::vector<Flag>& flags, std::vector<std::string>::const_iterator it,
                  std::vector<std::string>::const_iterator end) {
  Parsed p;
  // Each declared flag gets an entry before parsing, so a body finds its default when the user did
  // not give it.
  for (const Flag& f : flags) p.inv.flags[f.name] = f.default_value;
  for (; it != end; ++it) {
    const std::string& w = *it;
    if (w == "--") {
      // Everything after "--" is an argument even with a leading dash, which is how a file called
      // "-c.json" can be named. The "--" itself is dropped.
      p.inv.args.insert(p.inv.args.end(), it + 1, end);
      break;
    }
    if (w.size() > 2 && w.starts_with("--")) {
      std::string name = w.substr(2);
      std::optional<std::string> value;
      // Cut at the first "=", so a value may contain more of them. "--version=" yields an empty
      // value, which counts as given and replaces the default.
      if (size_t eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
      }
      if (name == "help") {
        p.help = true;
        continue;
      }
      auto f = std::find_if(flags.begin(), flags.end(), [&](const Flag& fl) { return fl.name == name; });
      if (f == flags.end()) {
        p.error = "unknown flag: --" + name;
        return p;
      }
      // A bool flag never takes the next word: in "--dry-run b.pdf" the file stays an argument,
      // and false has to be written "--dry-run=false". Filling in "true" here also gives the next
      // test a value to read.
      if (!value && f->kind == "bool") value = "true";
      if (f->kind == "bool" && *value != "true" && *value != "false") {
        p.error = "invalid argument \"" + *value + "\" for \"--" + name + "\" flag";
        return p;
      }
      if (!value) {
        if (it + 1 == end) {
          p.error = "flag needs an argument: --" + name;
          return p;
        }
        // The next word is taken whatever it looks like, even with a leading dash. Moving the
        // iterator keeps that word from being parsed again as a flag or argument.
        value = *++it;
      }
      p.inv.flags[name] = *value;
      continue;
    }
    // A lone "-" is too short to match and falls through to the arguments. "-h" is the only short
    // flag and must stand alone: "-hx" is reported as unknown 'h' in -hx.
    if (w.size() > 1 && w[0] == '-') {
      if (w == "-h") {
        p.help = true;
        continue;
      }
      p.error = std::string("unknown shorthand flag: '") + w[1] + "' in " + w;
      return p;
    }
    p.inv.args.push_back(w);
  }
  return p;
}

int UsageError(const Tree& tree, std::ostream& err, const std::string& message, const std::string& usage) {
  err << "Error: " << message << "\n" << usage;
  return 1;
}

int RunCompletion(const Tree& tree, const Parsed& p, std::ostream& out, std::ostream& err) {
  const std::string desc = "Generate the autocompletion script for " + tree.name +
                           " for the specified shell.\n"
                           "See each shell's documentation for how to load the script.\n\n";
  // Asking for help and naming no shell both count as success. Only the first argument is read as
  // the shell; further words are ignored.
  if (p.help || p.inv.args.empty()) {
    out << desc << CompletionUsage(tree);
    return 0;
  }
  std::string script = CompletionScript(tree, p.inv.args[0]);
  // An empty script is the only sign of an unknown shell, so each supported shell must produce
  // some text.
  if (script.empty()) {
    return UsageError(tree, err, "invalid argument \"" + p.inv.args[0] + "\" for \"" + tree.name + " completion\"",
                      CompletionUsage(tree));
  }
  out << script;
  return 0;
}

}  // namespace

int Dispatch(const Tree& tree, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const std::string root_help = tree.long_desc + "\n\n" + RootUsage(tree);
  if (args.empty() || args[0] == "--") {
    out << root_help;
    return 0;
  }
  const std::string& first = args[0];
  if (first.size() > 1 && first[0] == '-') {
    // The first word is included, because it is itself the flag to judge. No flags are declared at
    // the root, so whatever passes without an error is a form of help, and `p.help` needs no test.
    Parsed p = ParseFlags({}, args.begin(), args.end());
    if (!p.error.empty()) return UsageError(tree, err, p.error, RootUsage(tree));
    out << root_help;
    return 0;
  }
  if (first == "help") {
    Parsed p = ParseFlags({}, args.begin() + 1, args.end());
    if (!p.error.empty()) {
      return UsageError(tree, err, p.error, CommandUsage(tree, "help", "", {}, " [command]"));
    }
    // Help about "help" itself. It wins over a topic, so "help update --help" describes help and
    // not update.
    if (p.help) {
      out << "Help provides help for any command in the application.\nSimply type " << tree.name
          << " help [path to command] for full details.\n\n"
          << CommandUsage(tree, "help", "", {}, " [command]");
      return 0;
    }
    if (p.inv.args.empty()) {
      out << root_help;
      return 0;
    }
    // A topic is answered by dispatching "<topic> --help", so both spellings print the same text.
    // The second call ends in a help branch and does not come back here, even for "help help".
    // Topic words after the first are ignored.
    std::vector<std::string> again = {p.inv.args[0], "--help"};
    if (p.inv.args[0] == "help" || p.inv.args[0] == "completion" || FindCommand(tree, p.inv.args[0])) {
      return Dispatch(tree, again, out, err);
    }
    out << "Unknown help topic \"" << p.inv.args[0] << "\".\n" << RootUsage(tree);
    return 0;
  }
  if (first == "completion") {
    Parsed p = ParseFlags({}, args.begin() + 1, args.end());
    if (!p.error.empty()) return UsageError(tree, err, p.error, CompletionUsage(tree));
    return RunCompletion(tree, p, out, err);
  }
  const Command* cmd = FindCommand(tree, first);
  if (cmd == nullptr) {
    err << "Error: unknown command \"" << first << "\" for \"" << tree.name << "\"\n";
    std::vector<std::string> close;
    for (const Entry& e : ListedCommands(tree)) {
      // Close spelling or a common start is enough. "un" is 7 edits away from "uninstall" but is
      // its beginning. A single letter does not count as a beginning, since it would match too
      // many names.
      if (EditDistance(first, e.name) <= 2 || (first.size() >= 2 && e.name.starts_with(first))) {
        close.push_back(e.name);
      }
    }
    if (!close.empty()) {
      err << "\nDid you mean this?\n";
      for (const std::string& c : close) err << "\t" << c << "\n";
    }
    err << "\nRun '" << tree.name << " --help' for usage.\n";
    return 1;
  }
  Parsed p = ParseFlags(cmd->flags, args.begin() + 1, args.end());
  const std::string usage = CommandUsage(tree, cmd->name, cmd->example, cmd->flags, cmd->args);
  if (!p.error.empty()) return UsageError(tree, err, p.error, usage);
  // Help is answered before the argument count and the check, so "send --help" works without a
  // file.
  if (p.help) {
    out << cmd->short_desc << "\n\n";
    // `long_desc` is a callable that may be unset; it runs only when this help is printed.
    if (cmd->long_desc) out << cmd->long_desc() << "\n\n";
    out << usage;
    return 0;
  }
  if (p.inv.args.size() < cmd->min_args) {
    return UsageError(tree, err,
                      "requires at least " + std::to_string(cmd->min_args) + " arg(s), only received " +
                          std::to_string(p.inv.args.size()),
                      usage);
  }
  // Runs after the argument count, so a check can rely on having at least `min_args` arguments.
  // The text it returns is the error message; empty means accepted.
  if (cmd->check) {
    if (std::string problem = cmd->check(p.inv); !problem.empty()) return UsageError(tree, err, problem, usage);
  }
  // The body is not handed this stream, so what is already buffered goes out before the body can
  // write anything of its own.
  out.flush();
  return cmd->body(p.inv);
}

// Returns the script as text, or the empty text for a shell not in `kShells`. Names, descriptions
// and flag help are put between single quotes unescaped, so the tree's texts must hold no single
// quote.
std::string CompletionScript(const Tree& tree, const std::string& shell) {
  if (std::find(std::begin(kShells), std::end(kShells), shell) == std::end(kShells)) return "";
  std::string commands;
  for (const Entry& e : ListedCommands(tree)) commands += (commands.empty() ? "" : " ") + e.name;
  std::string func = "_" + tree.name;
  // "yorv-connect" becomes "_yorv_connect". PowerShell would end the unbraced variable name at a
  // dash.
  std::replace(func.begin(), func.end(), '-', '_');
  std::vector<std::string> names = {tree.name};
  names.insert(names.end(), tree.aliases.begin(), tree.aliases.end());
  std::string all_names;
  // Each name brings a leading space, so the list can be joined directly to "#compdef" or to the
  // function name.
  for (const std::string& n : names) all_names += " " + n;
  // Flags per command, for the shells that complete them.
  auto flags_of = [&](const std::string& name) {
    std::string f = "--help";
    if (const Command* c = FindCommand(tree, name)) {
      for (const Flag& fl : c->flags) f += " --" + fl.name;
    }
    return f;
  };
  std::ostringstream s;
  if (shell == "bash") {
    s << "# bash completion for " << tree.name << "\n"
      << func << "() {\n"
      << "  local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
      << "  if [[ ${COMP_CWORD} -eq 1 ]]; then\n"
      << "    COMPREPLY=($(compgen -W \"" << commands << "\" -- \"$cur\"))\n"
      << "    return\n"
      << "  fi\n"
      << "  case \"${COMP_WORDS[1]}\" in\n"
      << "    help) [[ ${COMP_CWORD} -eq 2 ]] && COMPREPLY=($(compgen -W \"" << commands << "\" -- \"$cur\")) ;;\n"
      << "    completion) [[ ${COMP_CWORD} -eq 2 ]] && COMPREPLY=($(compgen -W \"bash zsh fish powershell\" -- "
         "\"$cur\")) ;;\n";
    // Commands without flags get no case of their own and fall to the "*" case, which offers
    // "--help". Those that take arguments are offered file names as well.
    for (const Command& c : tree.commands) {
      if (!c.flags.empty()) {
        s << "    " << c.name << ") COMPREPLY=($(compgen -W \"" << flags_of(c.name) << "\" -- \"$cur\")"
          << (c.args.empty() ? "" : " $(compgen -f -- \"$cur\")") << ") ;;\n";
      }
    }
    s << "    *) COMPREPLY=($(compgen -W \"--help\" -- \"$cur\")) ;;\n"
      << "  esac\n"
      << "}\n"
      << "complete -F " << func << all_names << "\n";
  } else if (shell == "zsh") {
    // zsh counts words from 1 with the program first, so the command is word 2 where bash has
    // index 1. The closing test lets the text work both ways: loaded as a completion function it
    // runs at once, sourced it registers itself with compdef.
    s << "#compdef" << all_names << "\n\n"
      << func << "() {\n"
      << "  local -a commands\n"
      << "  commands=(\n";
    for (const Entry& e : ListedCommands(tree)) s << "    '" << e.name << ":" << e.desc << "'\n";
    s << "  )\n"
      << "  if (( CURRENT == 2 )); then\n"
      << "    _describe 'command' commands\n"
      << "    return\n"
      << "  fi\n"
      << "  case \"${words[2]}\" in\n"
      << "    help) (( CURRENT == 3 )) && _describe 'command' commands ;;\n"
      << "    completion) (( CURRENT == 3 )) && compadd bash zsh fish powershell ;;\n";
    for (const Command& c : tree.commands) {
      if (!c.flags.empty()) {
        s << "    " << c.name << ") compadd -- " << flags_of(c.name) << (c.args.empty() ? "" : "; _files") << " ;;\n";
      }
    }
    s << "    *) compadd -- --help ;;\n"
      << "  esac\n"
      << "}\n\n"
      << "if [[ \"${funcstack[1]}\" == \"" << func << "\" ]]; then\n"
      << "  " << func << " \"$@\"\n"
      << "else\n"
      << "  compdef " << func << all_names << "\n"
      << "fi\n";
  } else if (shell == "fish") {
    // The rules are written once for the program and once for each alias. "-f" turns file names
    // off throughout, and "-F" turns them on again for commands that take arguments. "-r" marks a
    // flag that needs a value.
    for (const std::string& n : names) {
      s << "complete -c " << n << " -f\n";
      for (const Entry& e : ListedCommands(tree)) {
        s << "complete -c " << n << " -n '__fish_use_subcommand' -a '" << e.name << "' -d '" << e.desc << "'\n";
      }
      s << "complete -c " << n << " -n '__fish_seen_subcommand_from help' -a '" << commands << "'\n";
      s << "complete -c " << n << " -n '__fish_seen_subcommand_from completion' -a 'bash zsh fish powershell'\n";
      for (const Command& c : tree.commands) {
        for (const Flag& f : c.flags) {
          s << "complete -c " << n << " -n '__fish_seen_subcommand_from " << c.name << "' -l " << f.name
            << (f.kind == "bool" ? "" : " -r") << " -d '" << f.help << "'\n";
        }
        if (!c.args.empty()) s << "complete -c " << n << " -n '__fish_seen_subcommand_from " << c.name << "' -F\n";
      }
      s << "complete -c " << n << " -s h -l help -d 'help for " << n << "'\n";
    }
  } else {  // powershell
    s << "# powershell completion for " << tree.name << "\n"
      << "$__" << func << "Commands = @(";
    bool firstc = true;
    for (const Entry& e : ListedCommands(tree)) {
      s << (firstc ? "" : ", ") << "'" << e.name << "'";
      firstc = false;
    }
    s << ")\n";
    for (const std::string& n : names) {
      s << "Register-ArgumentCompleter -Native -CommandName '" << n << "' -ScriptBlock {\n"
        << "  param($wordToComplete, $commandAst, $cursorPosition)\n"
        << "  $words = $commandAst.CommandElements | ForEach-Object { $_.ToString() }\n"
        << "  if ($words.Count -le 1 -or ($words.Count -eq 2 -and $wordToComplete -ne '')) {\n"
        << "    $__" << func << "Commands | Where-Object { $_ -like \"$wordToComplete*\" } |\n"
        << "      ForEach-Object { [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_) "
           "}\n"
        << "  } elseif ($words[1] -eq 'completion') {\n"
        << "    'bash', 'zsh', 'fish', 'powershell' | Where-Object { $_ -like \"$wordToComplete*\" } |\n"
        << "      ForEach-Object { [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_) "
           "}\n"
        << "  } else {\n"
        << "    $flags = @('--help')\n";
      for (const Command& c : tree.commands) {
        if (!c.flags.empty()) {
          s << "    if ($words[1] -eq '" << c.name << "') { $flags = @(";
          bool ff = true;
          // "--help" always opens the list, which is why the command's own flags can each be
          // written with a leading comma.
          for (const std::string& f : {std::string("--help")}) {
            s << (ff ? "" : ", ") << "'" << f << "'";
            ff = false;
          }
          for (const Flag& f : c.flags) s << ", '--" << f.name << "'";
          s << ") }\n";
        }
      }
      s << "    $flags | Where-Object { $_ -like \"$wordToComplete*\" } |\n"
        << "      ForEach-Object { [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterName', $_) "
           "}\n"
        << "  }\n"
        << "}\n";
    }
  }
  return s.str();
}

}  // namespace yorv::cli
