/*
 * Renders the command table as roff and puts it into a page template. ManPage replaces the two
 * marker lines with the results of Synopsis and Commands, which walk the same tree, and fills in
 * the version last. Text from the table goes through Roff once on its way in, while the markup
 * around it is written directly; escaping markup, or escaping text twice, would show up as stray
 * characters on the page.
 */
#include "cli/internal/man_page.h"

#include <algorithm>
#include <sstream>

namespace yorv::cli {
namespace {

// Text from the table as roff: backslashes and hyphens escaped (every
// hyphen in the table is part of a name or option), and a line that would
// start with a control character made plain.
std::string Roff(std::string_view text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    // "\&" prints nothing but keeps the dot or quote from being the first character of the line,
    // where roff would take it for a request.
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
    line_start = c == '\n';
  }
  return out;
}

std::string FlagSynopsis(const Flag& f) {
  std::string s = "[\\fB\\-\\-" + Roff(f.name) + "\\fR";
  // A bool flag shows no value: [--dry-run], but [--attempts int].
  if (f.kind != "bool") s += " \\fI" + Roff(f.kind) + "\\fR";
  return s + "]";
}

// "FILE..." as roff: the words in italics.
std::string ArgsSynopsis(const std::string& args) {
  std::string s;
  // Splitting into words also drops the leading blank that args carries in the table, as in "
  // FILE...".
  std::istringstream words(args);
  for (std::string w; words >> w;) {
    const bool more = w.ends_with("...");
    if (more) w.resize(w.size() - 3);
    s += " \\fI" + Roff(w) + "\\fR" + (more ? "\\&..." : "");
  }
  return s;
}

std::string Synopsis(const Tree& tree) {
  std::vector<const Command*> commands;
  for (const Command& c : tree.commands) commands.push_back(&c);
  // Sorts pointers, so the tree keeps the order in which the commands were added.
  std::sort(commands.begin(), commands.end(), [](const Command* a, const Command* b) { return a->name < b->name; });
  const std::string name = "\\fB" + Roff(tree.name) + "\\fR";
  std::string s = ".nf\n";
  for (const Command* c : commands) {
    s += name + " \\fB" + Roff(c->name) + "\\fR";
    for (const Flag& f : c->flags) s += " " + FlagSynopsis(f);
    s += ArgsSynopsis(c->args) + "\n";
  }
  // completion and help are not in tree.commands, so their lines are written here by hand, after
  // the sorted ones.
  s += name + " \\fBcompletion\\fR \\fBbash\\fR|\\fBzsh\\fR|\\fBfish\\fR|\\fBpowershell\\fR\n";
  s += name + " \\fBhelp\\fR [\\fIcommand\\fR]\n";
  s += name + " \\fIcommand\\fR \\fB\\-\\-help\\fR\n";
  s += ".fi\n";
  return s;
}

std::string FlagItem(const Flag& f) {
  std::string s = ".TP\n\\fB\\-\\-" + Roff(f.name) + "\\fR";
  if (f.kind != "bool") s += " \\fI" + Roff(f.kind) + "\\fR";
  s += "\n" + Roff(f.help);
  // An empty string default is left out, an int default is always shown, and a bool flag shows
  // none. For --version this gives (default “latest”). The full stop is added at the end, so help
  // texts in the table carry none.
  if (f.kind == "string" && !f.default_value.empty()) s += " (default \\(lq" + Roff(f.default_value) + "\\(rq)";
  if (f.kind == "int") s += " (default " + Roff(f.default_value) + ")";
  return s + ".\n";
}

std::string CommandItem(const std::string& name, const std::string& args, const std::string& desc,
                        const std::string& more, const std::vector<Flag>& flags, const std::string& example) {
  std::string s = ".TP\n\\fB" + Roff(name) + "\\fR" + ArgsSynopsis(args) + "\n" + Roff(desc) + ".\n";
  if (!more.empty()) s += ".IP\n" + Roff(more) + "\n";
  if (!flags.empty()) {
    s += ".RS\n";
    for (const Flag& f : flags) s += FlagItem(f);
    s += ".RE\n";
  }
  if (!example.empty()) {
    s += ".IP\nExamples:\n.RS\n.PP\n.nf\n";
    std::istringstream lines(example);
    for (std::string line; std::getline(lines, line);) {
      const size_t start = line.find_first_not_of(' ');
      // The indent is removed before Roff runs, so an example such as "  .TH x" has its dot at the
      // start of the line when Roff looks for one. A blank line stays an empty line.
      s += Roff(start == std::string::npos ? "" : line.substr(start)) + "\n";
    }
    s += ".fi\n.RE\n";
  }
  return s;
}

std::string Commands(const Tree& tree) {
  struct Item {
    std::string name, text;
  };
  std::vector<Item> items;
  for (const Command& c : tree.commands) {
    // long_desc may be unset, and calling an empty std::function throws, hence the test before the
    // call.
    items.push_back(
        {c.name, CommandItem(c.name, c.args, c.short_desc, c.long_desc ? c.long_desc() : "", c.flags, c.example)});
  }
  items.push_back({"completion", CommandItem("completion", " SHELL",
                                             "Generate the autocompletion script for the specified shell: bash, "
                                             "zsh, fish or powershell",
                                             "", {}, "  source <(" + tree.name + " completion bash)")});
  items.push_back({"help", CommandItem("help", " [command]", "Help about any command", "", {}, "")});
  // Sorting after the two hand-made items were added puts them in their alphabetical place among
  // the table's commands.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
  std::string s = "Every command also takes \\fB\\-h\\fR, \\fB\\-\\-help\\fR: its usage, and nothing is done.\n";
  for (const Item& i : items) s += i.text;
  if (!tree.aliases.empty()) {
    s += ".PP\nThe completion scripts also complete the names";
    for (size_t i = 0; i < tree.aliases.size(); ++i) {
      // Four names come out as "a, b, c and d". The first is tested before the last, so a single
      // name gets a plain blank.
      s += std::string(i == 0                         ? " "
                       : i + 1 == tree.aliases.size() ? " and "
                                                      : ", ") +
           "\\fB" + Roff(tree.aliases[i]) + "\\fR";
    }
    s += ".\n";
  }
  return s;
}

void ReplaceAll(std::string& s, std::string_view what, std::string_view with) {
  // The search goes on behind the inserted text, so a replacement that contains what is not
  // replaced again. what must not be empty, as that would match at every position.
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) {
    s.replace(at, what.size(), with);
  }
}

}  // namespace

std::string ManPage(const Tree& tree, std::string_view page_template, std::string_view version) {
  std::string page(page_template);
  // The marker includes its line break, which the generated text supplies again at its own end.
  ReplaceAll(page, ".\\\" @synopsis\n", Synopsis(tree));
  ReplaceAll(page, ".\\\" @commands\n", Commands(tree));
  // Runs last, so "@version@" is also replaced in text that came from the table.
  ReplaceAll(page, "@version@", Roff(version));
  return page;
}

}  // namespace yorv::cli
