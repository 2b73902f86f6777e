#include "cli/internal/send.h"

#include <fcntl.h>
#include <linux/capability.h>

#include <iostream>

#include "body/json_body.h"
#include "body/multipart_body.h"
#include "config/config.h"
#include "confine/confine.h"
#include "confine/connect_ports.h"
#include "support/dir_fd.h"
#include "support/fixed.h"
#include "support/fs.h"
#include "support/logger.h"
#include "support/paths.h"
#include "support/text.h"
#include "upload/send_files.h"

namespace yorv::cli {
namespace {

// The size of a file opened as the daemon opens watched files: no link
// followed, no wait on a FIFO, regular files only.
Result<uint64_t> OpenedSize(const std::string& path) {
  Result<OpenedFile> file = OpenRegularFile(path);
  if (!file) return Fail(file.error());
  return file->size;
}

struct Planned {
  std::string path;
  bool pdf = false;
  uint64_t size = 0;
  Error err;  // the file cannot be sent
};

Planned Plan(const std::string& path) {
  Planned p{.path = path};
  const std::string ext = ToLowerAscii(Extension(path));
  if (ext != ".json" && ext != ".pdf") {
    p.err = Error::New("not a .json or .pdf file");
    return p;
  }
  p.pdf = ext == ".pdf";
  Result<uint64_t> size = OpenedSize(path);
  if (!size) {
    p.err = size.error();
  } else {
    p.size = *size;
  }
  return p;
}

// A name as the daemon's records write it, and free text with what a
// terminal would act on escaped: a file's name cannot forge a line.
std::string Shown(std::string_view name) {
  std::string s;
  AppendLogValue(s, name);
  return s;
}

std::string ShownText(std::string_view text) {
  std::string s;
  AppendLogText(s, text);
  return s;
}

std::string Failed(const std::string& path, const Error& err) {
  return "failed " + Shown(path) + ": " + ShownText(err.Text());
}

// Once the files are planned, the command keeps only reading them (and
// listing their directories, which the opens go through) and reaching the
// API, a proxy and DNS. Reading a user's file needs CAP_DAC_READ_SEARCH.
// Notes go to standard error; standard output is the report.
Error ConfineSend(const Config& cfg, const std::vector<Planned>& plan) {
  if (ConfineOffRequested()) {
    std::cerr << "confinement is off (" << kConfineEnv << "=off)\n";
    return {};
  }
  ConfinePlan confine;
  std::vector<UniqueFd> held;
  for (const Planned& p : plan) {
    if (p.err) continue;
    // Reached as the file itself was, never through a link a user planted.
    Result<UniqueFd> dir = OpenDir(ParentDir(p.path));
    if (!dir) continue;  // gone since: its send fails on its own
    UniqueFd file(::openat(dir->Get(), BaseName(p.path).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!file) continue;
    confine.paths.push_back({ParentDir(p.path), PathAccess::kListTree, dir->Get()});
    confine.paths.push_back({p.path, PathAccess::kReadFile, file.Get()});
    held.push_back(std::move(*dir));
    held.push_back(std::move(file));
  }
  confine.connect_ports = ConnectPorts(cfg.api_url, ProxyEnvironment());
  confine.keep_capabilities = {CAP_DAC_READ_SEARCH};
  Result<ConfineReport> report = Confine(confine);
  if (!report) return report.error();
  if (!report->missing.empty()) {
    std::cerr << "confinement layer unavailable, running without it: " << report->missing << " (" << report->missing_why
              << ")\n";
  }
  return {};
}

int DryRun(const Config& cfg, const std::vector<Planned>& plan, std::ostream& out) {
  const UploadPolicy policy = UploadPolicy::ForApi(cfg.api_url, cfg.api_key);
  size_t ok = 0;
  for (const Planned& p : plan) {
    if (p.err) {
      out << Failed(p.path, p.err) << "\n";
      continue;
    }
    if (p.pdf) {
      std::string id;
      AppendLogQuoted(id, ParsePdfFilename(p.path));
      out << Shown(p.path) << ": POST " << policy.pdf_url << " multipart/form-data, " << p.size << " bytes, incidentId "
          << id << "\n";
      ++ok;
      continue;
    }
    Result<OpenedFile> file = OpenRegularFile(p.path);
    Result<std::string> body = file ? ReadJsonBody(*file, p.path) : Fail(file.error());
    if (!body) {
      out << Failed(p.path, body.error()) << "\n";
      continue;
    }
    out << Shown(p.path) << ": POST " << policy.json_url << " application/json\n" << ShownText(*body) << "\n";
    ++ok;
  }
  out << "Dry run: " << ok << " of " << plan.size() << " files would be sent; nothing was sent\n";
  return ok == plan.size() ? 0 : 1;
}

}  // namespace

int RunSend(const std::string& config_path, const std::vector<std::string>& files, bool dry_run, int attempts,
            Logger& logger, std::ostream& out) {
  Config cfg;
  if (Error err = LoadConfig(config_path, cfg)) {
    out << "Failed to load configuration: " << err.Text() << "\n";
    return 1;
  }
  std::string missing;
  if (IsBlank(cfg.api_key)) missing = "api_key must not be empty";
  if (IsBlank(cfg.api_url)) missing += std::string(missing.empty() ? "" : "; ") + "api_url must not be empty";
  if (!missing.empty()) {
    out << "Configuration is invalid: invalid configuration: " << missing << "\n";
    return 1;
  }
  std::vector<Planned> plan;
  for (const std::string& f : files) plan.push_back(Plan(f));
  if (Error err = ConfineSend(cfg, plan)) {
    out << "Failed to confine the process: " << err.Text() << "\n";
    return 1;
  }
  if (dry_run) return DryRun(cfg, plan, out);

  std::vector<SendJob> jobs;
  size_t sent = 0;
  for (const auto& p : plan) {
    if (p.err) {
      out << Failed(p.path, p.err) << "\n";
      continue;
    }
    jobs.push_back(SendJob{p.path, p.pdf ? FileKind::kPdf : FileKind::kJson});
  }
  out.flush();
  UploadPolicy policy = UploadPolicy::ForApi(cfg.api_url, cfg.api_key);
  policy.attempts = attempts;
  const Error set_up = SendFiles(policy, logger, jobs, [&](size_t i, const Error& err) {
    if (err) {
      out << Failed(jobs[i].path, err) << "\n";
    } else {
      out << "sent " << Shown(jobs[i].path) << "\n";
      ++sent;
    }
    out.flush();
  });
  if (set_up) {
    out << "Failed to start the uploads: " << set_up.Text() << "\n";
    return 1;
  }
  out << "Sent " << sent << " of " << plan.size() << " files\n";
  return sent == plan.size() ? 0 : 1;
}

}  // namespace yorv::cli
