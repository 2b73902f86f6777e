#include <fcntl.h>
#include <unistd.h>

#include <boost/url/parse.hpp>

#include <cerrno>
#include <vector>

#include "config/config.h"
#include "support/fixed.h"
#include "support/fs.h"
#include "support/paths.h"
#include "support/text.h"

namespace yorv {

Result<std::string> normalizeBaseURL(std::string_view url) {
  std::string_view text = TrimSpace(url);
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) {
    return Fail(Error::New("parse \"" + std::string(text) + "\": invalid URL syntax (" + parsed.error().message() + ")"));
  }
  const boost::urls::url_view& u = *parsed;
  // The parser lets a path without "/" follow the authority ("http://h:abc"
  // would give host "h:"); RFC 3986 does not.
  if (u.has_authority() && !u.encoded_path().empty() && u.encoded_path().front() != '/') {
    return Fail(Error::New("invalid URL: the path after the host must begin with \"/\""));
  }
  const std::string scheme = ToLowerAscii(u.scheme());
  if (scheme != "http" && scheme != "https") return Fail(Error::New("scheme must be http or https"));
  std::string_view host = u.has_authority() ? std::string_view(u.encoded_host_and_port()) : std::string_view();
  if (host.empty()) return Fail(Error::New("host is missing"));
  return scheme + "://" + std::string(host);
}

Error NormalizeConfig(Config& cfg) {
  Result<std::string> url = normalizeBaseURL(cfg.ApiUrl);
  if (!url) return Error::Wrap("api_url is invalid", url.error());
  cfg.ApiUrl = std::move(*url);
  return {};
}

Error validateWritableDir(const std::string& dir) {
  if (Error err = EnsureDir(dir)) return Error::Wrap("directory could not be created/found", err);
  const std::string path = JoinPath({dir, std::string(kWriteTestPrefix) + RandomHex(8)});
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return SysError("open", path, errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return SysError("close", path, err);
  }
  if (::unlink(path.c_str()) != 0) return SysError("remove", path, errno);
  return {};
}

Error ValidateConfig(const Config& cfg) {
  std::vector<std::string> problems;
  if (IsBlank(cfg.ApiKey)) problems.emplace_back("api_key must not be empty");
  if (IsBlank(cfg.ApiUrl)) {
    problems.emplace_back("api_url must not be empty");
  } else if (Result<std::string> url = normalizeBaseURL(cfg.ApiUrl); !url) {
    problems.push_back("api_url is invalid: " + url.error().Text());
  }
  if (IsBlank(cfg.JsonDir)) problems.emplace_back("json_dir must not be empty");
  const bool has_pdf = !IsBlank(cfg.PdfDir);
  const bool has_json = !IsBlank(cfg.JsonDir);
  const bool has_quarantine = !IsBlank(cfg.QuarantineDir);
  if (has_pdf && has_json && CleanPath(cfg.PdfDir) == CleanPath(cfg.JsonDir)) {
    problems.emplace_back("pdf_dir and json_dir must be different directories");
  }
  if (has_quarantine) {
    const std::string q = CleanPath(cfg.QuarantineDir);
    if ((has_pdf && q == CleanPath(cfg.PdfDir)) || q == CleanPath(cfg.JsonDir)) {
      problems.emplace_back("quarantine_dir must not be the same as pdf_dir or json_dir");
    }
  }
  if (has_pdf) {
    if (Error err = validateWritableDir(cfg.PdfDir)) problems.push_back("pdf_dir is not writable: " + err.Text());
  }
  if (has_json) {
    if (Error err = validateWritableDir(cfg.JsonDir)) problems.push_back("json_dir is not writable: " + err.Text());
  }
  if (has_quarantine) {
    if (Error err = validateWritableDir(cfg.QuarantineDir)) {
      problems.push_back("quarantine_dir is not writable: " + err.Text());
    }
  }
  if (problems.empty()) return {};
  std::string text = "invalid configuration: ";
  for (size_t i = 0; i < problems.size(); ++i) {
    if (i > 0) text += "; ";
    text += problems[i];
  }
  return Error::New(std::move(text));
}

std::string ConfigFileText(const Config& cfg) {
  std::string out = "{\n";
  const std::pair<const char*, const std::string*> rows[] = {
      {"api_key", &cfg.ApiKey},   {"api_url", &cfg.ApiUrl},
      {"pdf_dir", &cfg.PdfDir},   {"json_dir", &cfg.JsonDir},
      {"quarantine_dir", &cfg.QuarantineDir},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    out += "  ";
    AppendJsonString(out, rows[i].first);
    out += ": ";
    AppendJsonString(out, *rows[i].second);
    out += i + 1 < std::size(rows) || cfg.CatchUp ? ",\n" : "\n";
  }
  // Off is the default and leaves the file as it always was.
  if (cfg.CatchUp) out += "  \"catch_up\": true\n";
  out += '}';
  return out;
}

}  // namespace yorv
