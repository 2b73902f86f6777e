#include <fcntl.h>
#include <unistd.h>

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "config/config.h"
#include "config/internal/config_file.h"
#include "support/dir_fd.h"
#include "support/fixed.h"
#include "support/fs.h"
#include "support/paths.h"
#include "support/text.h"

namespace yorv {

Result<std::string> NormalizeBaseUrl(std::string_view url) {
  std::string_view text = TrimSpace(url);
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) {
    return Fail(
        Error::New("parse \"" + RedactedUrl(text) + "\": invalid URL syntax (" + parsed.error().message() + ")"));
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
  Result<std::string> url = NormalizeBaseUrl(cfg.api_url);
  if (!url) return Error::Wrap("api_url is invalid", url.error());
  cfg.api_url = std::move(*url);
  return {};
}

// The test file is made and removed inside the directory's descriptor, so
// a link swapped in after the check cannot send it elsewhere.
Error ValidateWritableDir(const std::string& dir) {
  Result<UniqueFd> dfd = OpenDir(dir, true);
  if (!dfd) return Error::Wrap("directory could not be created/found", dfd.error());
  const std::string name = std::string(kWriteTestPrefix) + RandomHex(8);
  const std::string path = JoinPath({dir, name});
  int fd = ::openat(dfd->Get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return SysError("open", path, errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlinkat(dfd->Get(), name.c_str(), 0);
    return SysError("close", path, err);
  }
  if (::unlinkat(dfd->Get(), name.c_str(), 0) != 0) return SysError("remove", path, errno);
  return {};
}

namespace {

// A control character in a setting (a NUL typed into an answer, say) would
// make the path or value the program checks differ from the one it uses.
// A tab inside a value is refused too: no address, key or path here needs one.
bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

Error ValidateConfig(const Config& cfg) {
  std::vector<std::string> problems;
  // Blank, or refused for its control characters: no further checks.
  auto missing = [&](const char* name, const std::string& value, bool required) {
    if (IsBlank(value)) {
      if (required) problems.push_back(std::string(name) + " must not be empty");
      return true;
    }
    if (!HasControl(value)) return false;
    problems.push_back(std::string(name) + " must not hold control characters");
    return true;
  };
  missing("api_key", cfg.api_key, true);
  if (!missing("api_url", cfg.api_url, true)) {
    if (Result<std::string> url = NormalizeBaseUrl(cfg.api_url); !url) {
      problems.push_back("api_url is invalid: " + url.error().Text());
    }
  }
  const bool has_json = !missing("json_dir", cfg.json_dir, true);
  const bool has_pdf = !missing("pdf_dir", cfg.pdf_dir, false);
  const bool has_quarantine = !missing("quarantine_dir", cfg.quarantine_dir, false);
  if (has_pdf && has_json && CleanPath(cfg.pdf_dir) == CleanPath(cfg.json_dir)) {
    problems.emplace_back("pdf_dir and json_dir must be different directories");
  }
  if (has_quarantine) {
    const std::string q = CleanPath(cfg.quarantine_dir);
    if ((has_pdf && q == CleanPath(cfg.pdf_dir)) || q == CleanPath(cfg.json_dir)) {
      problems.emplace_back("quarantine_dir must not be the same as pdf_dir or json_dir");
    }
  }
  if (has_pdf) {
    if (Error err = ValidateWritableDir(cfg.pdf_dir)) problems.push_back("pdf_dir is not writable: " + err.Text());
  }
  if (has_json) {
    if (Error err = ValidateWritableDir(cfg.json_dir)) problems.push_back("json_dir is not writable: " + err.Text());
  }
  if (has_quarantine) {
    if (Error err = ValidateWritableDir(cfg.quarantine_dir)) {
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
      {"api_key", &cfg.api_key},
      {"api_url", &cfg.api_url},
      {"pdf_dir", &cfg.pdf_dir},
      {"json_dir", &cfg.json_dir},
      {"quarantine_dir", &cfg.quarantine_dir},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    out += "  ";
    AppendJsonString(out, rows[i].first);
    out += ": ";
    AppendJsonString(out, *rows[i].second);
    out += i + 1 < std::size(rows) || cfg.catch_up ? ",\n" : "\n";
  }
  // Off is the default and leaves the file as it always was.
  if (cfg.catch_up) out += "  \"catch_up\": true\n";
  out += '}';
  return out;
}

}  // namespace yorv
