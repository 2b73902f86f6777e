// The `config` dialogue: shows the current values, asks for five settings on
// standard input, then normalises, validates, saves and creates directories.
#pragma once

#include <string>

namespace yorv {

// Runs the dialogue against the configuration file at `config_path`, on
// standard input and output. Reports every outcome in printed lines; the
// exit status is always 0.
int RunConfig(const std::string& config_path);

}  // namespace yorv
