// A last look at a downloaded program before it replaces the installed one.
#pragma once

#include <string>

#include "support/error.h"

namespace yorv {

// Succeeds when `path` holds an ELF executable (or position-independent
// executable) for the architecture named `arch` ("amd64", "arm64", "arm");
// otherwise the error says what is wrong with it.
Error CheckProgramFile(const std::string& path, const std::string& arch);

}  // namespace yorv
