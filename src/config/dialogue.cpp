#include "config/dialogue.h"

#include <iostream>

#include "support/fs.h"

namespace yorv {

int RunConfig(const std::string& config_path) { return RunConfig(config_path, stdinReader(), std::cout); }

int RunConfig(const std::string& config_path, LineReader& in, std::ostream& out) {
  // A missing, unreadable or invalid file still hands back what it held;
  // the dialogue starts from that without a word about the failure.
  Config cfg;
  (void)LoadConfig(config_path, cfg);

  out << "=== yorv-connect configuration ===\n";
  if (!cfg.ApiUrl.empty() || !cfg.ApiKey.empty()) {
    out << "Current values shown in [brackets]. Press Enter to keep, or type a new value.\n"
        << "Optional fields: enter - to clear the current value.\n"
        << "\n";
  }

  cfg = promptConfigFields(cfg, in, out);

  if (Error err = NormalizeConfig(cfg)) {
    out << "Configuration is invalid: " << err.Text() << "\n";
  } else if (Error err = ValidateConfig(cfg)) {
    out << "Configuration is invalid: " << err.Text() << "\n";
  } else if (Error err = persistConfig(config_path, cfg)) {
    out << "Failed to save config (did you run with sudo?): " << err.Text() << "\n";
  } else {
    createConfigDirs(cfg);
    out << "Configuration saved successfully at " << config_path << "\n";
  }
  out.flush();
  return 0;
}

Config promptConfigFields(const Config& current, LineReader& in, std::ostream& out) {
  Config cfg = current;
  cfg.ApiUrl = PromptField(in, out, "Vantrel WebAPI URL", cfg.ApiUrl, false);
  cfg.ApiKey = PromptField(in, out, "API Key", cfg.ApiKey, false, /*secret=*/true);
  cfg.JsonDir = PromptField(in, out, "Path to JSON directory (e.g. /home/pi/jsons)", cfg.JsonDir, false);
  cfg.PdfDir = PromptField(in, out, "Path to PDF directory (optional, e.g. /home/pi/pdfs)", cfg.PdfDir, true);
  cfg.QuarantineDir = PromptField(in, out, "Path to quarantine directory (optional, e.g. /home/pi/quarantine)",
                                  cfg.QuarantineDir, true);
  return cfg;
}

Error persistConfig(const std::string& path, const Config& cfg) {
  // The file holds the API key and the device may lose power at any time:
  // never truncate it in place, and never keep an older file's looser mode.
  return WriteFileAtomic(path, ConfigFileText(cfg), 0600);
}

void createConfigDirs(const Config& cfg) {
  if (!cfg.PdfDir.empty()) (void)EnsureDir(cfg.PdfDir);
  (void)EnsureDir(cfg.JsonDir);
  if (!cfg.QuarantineDir.empty()) (void)EnsureDir(cfg.QuarantineDir);
}

}  // namespace yorv
