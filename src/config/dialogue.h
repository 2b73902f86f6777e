// The `config` dialogue: shows the current values, asks for five settings on
// standard input, then normalises, validates, saves and creates directories.
#pragma once

#include <ostream>
#include <string>

#include "config/config.h"
#include "config/prompt.h"
#include "support/error.h"

namespace yorv {

// Runs the dialogue against the configuration file at `config_path`, on
// standard input and output. Reports every outcome in printed lines; the
// exit status is always 0.
int RunConfig(const std::string& config_path);
// The same over the given reader and output stream.
int RunConfig(const std::string& config_path, LineReader& in, std::ostream& out);

// Asks for the five settings in dialogue order and returns the edited record.
Config PromptConfigFields(const Config& current, LineReader& in, std::ostream& out);

// Replaces the file at `path` with the record's written form, mode 0600, in
// one step: a failure leaves the previous file as it was.
Error PersistConfig(const std::string& path, const Config& cfg);

// Creates the configured directories; failures are ignored.
void CreateConfigDirs(const Config& cfg);

}  // namespace yorv
