#include "config/dialogue.h"

#include <iostream>

#include "config/internal/config_file.h"
#include "config/internal/dialogue_steps.h"
#include "support/fs.h"

namespace yorv {

int RunConfig(const std::string& config_path) { return RunConfig(config_path, StdinReader(), std::cout); }

int RunConfig(const std::string& config_path, LineReader& in, std::ostream& out) {
  // A missing, unreadable or invalid file still hands back what it held;
  // the dialogue starts from that without a word about the failure.
  Config cfg;
  (void)LoadConfig(config_path, cfg);

  out << "=== yorv-connect configuration ===\n";
  if (!cfg.api_url.empty() || !cfg.api_key.empty()) {
    out << "Current values shown in [brackets]. Press Enter to keep, or type a new value.\n"
        << "Optional fields: enter - to clear the current value.\n"
        << "\n";
  }

  cfg = PromptConfigFields(cfg, in, out);

  if (Error err = NormalizeConfig(cfg)) {
    out << "Configuration is invalid: " << err.Text() << "\n";
  } else if (Error err = ValidateConfig(cfg)) {
    out << "Configuration is invalid: " << err.Text() << "\n";
  } else if (Error err = PersistConfig(config_path, cfg)) {
    out << "Failed to save config (did you run with sudo?): " << err.Text() << "\n";
  } else {
    CreateConfigDirs(cfg);
    out << "Configuration saved successfully at " << config_path << "\n";
  }
  out.flush();
  return 0;
}

Config PromptConfigFields(const Config& current, LineReader& in, std::ostream& out) {
  Config cfg = current;
  cfg.api_url = PromptField(in, out, "Vantrel WebAPI URL", cfg.api_url, false);
  cfg.api_key = PromptField(in, out, "API Key", cfg.api_key, false, /*secret=*/true);
  cfg.json_dir = PromptField(in, out, "Path to JSON directory (e.g. /home/pi/jsons)", cfg.json_dir, false);
  cfg.pdf_dir = PromptField(in, out, "Path to PDF directory (optional, e.g. /home/pi/pdfs)", cfg.pdf_dir, true);
  cfg.quarantine_dir = PromptField(in, out, "Path to quarantine directory (optional, e.g. /home/pi/quarantine)",
                                   cfg.quarantine_dir, true);
  return cfg;
}

Error PersistConfig(const std::string& path, const Config& cfg) {
  // The file holds the API key and the device may lose power at any time:
  // never truncate it in place, and never keep an older file's looser mode.
  return WriteFileAtomic(path, ConfigFileText(cfg), 0600);
}

void CreateConfigDirs(const Config& cfg) {
  if (!cfg.pdf_dir.empty()) (void)EnsureDir(cfg.pdf_dir);
  (void)EnsureDir(cfg.json_dir);
  if (!cfg.quarantine_dir.empty()) (void)EnsureDir(cfg.quarantine_dir);
}

}  // namespace yorv
