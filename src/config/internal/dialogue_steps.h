// The steps of the `config` dialogue, over any reader and output stream.
// Only config/ and its tests use them.
#pragma once

#include <ostream>
#include <string>

#include "config/config.h"
#include "config/internal/prompt.h"
#include "support/error.h"

namespace yorv {

// RunConfig over the given reader and output stream.
int RunConfig(const std::string& config_path, LineReader& in, std::ostream& out);

// Asks for the five settings in dialogue order and returns the edited record.
Config PromptConfigFields(const Config& current, LineReader& in, std::ostream& out);

// Replaces the file at `path` with the record's written form, mode 0600, in
// one step: a failure leaves the previous file as it was.
Error PersistConfig(const std::string& path, const Config& cfg);

// Creates the configured directories; failures are ignored.
void CreateConfigDirs(const Config& cfg);

}  // namespace yorv
