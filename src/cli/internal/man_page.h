// The manual page, made from the same command table as `help` and the
// completion scripts, so the three cannot drift apart.
#pragma once

#include <string>
#include <string_view>

#include "cli/internal/tree.h"

namespace yorv::cli {

// `page_template` is roff (man(7) macros) whose comment lines
// `.\" @synopsis` and `.\" @commands` are replaced with the usage lines and
// the commands (descriptions, flags, examples) of `tree`; `@version@`
// anywhere becomes `version`.
std::string ManPage(const Tree& tree, std::string_view page_template, std::string_view version);

}  // namespace yorv::cli
