// The command line: twelve commands, `help` and `completion`. Each run
// carries out one command and returns its exit status.
#pragma once

#include <string>

namespace yorv::cli {

// Entry point: dispatches the process arguments over the program's command
// tree; `update` downloads from `registry_base` and installs only what
// `release_key_pem` (Ed25519, PEM; empty: no check) signed.
int Execute(int argc, char** argv, const std::string& registry_base, const std::string& release_key_pem);

}  // namespace yorv::cli
