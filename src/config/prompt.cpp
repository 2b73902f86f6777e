#include "config/prompt.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/text.h"

namespace yorv {

std::string LineReader::ReadLine() {
  std::string line;
  for (;;) {
    if (pos_ < len_) {
      const char* start = buf_ + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      size_t take = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : len_ - pos_;
      line.append(start, take);
      pos_ += take;
      if (nl != nullptr) return line;
    }
    if (ended_) return line;
    ssize_t n = ::read(fd_, buf_, sizeof buf_);
    if (n < 0 && errno == EINTR) continue;
    pos_ = 0;
    len_ = n > 0 ? static_cast<size_t>(n) : 0;
    if (n <= 0) ended_ = true;
  }
}

LineReader& stdinReader() {
  static LineReader reader(STDIN_FILENO);
  return reader;
}

std::string PromptField(LineReader& in, std::ostream& out, std::string_view label, const std::string& current,
                        bool optional, bool secret) {
  out << label;
  if (!current.empty()) {
    out << " [" << (secret ? std::string_view("********") : std::string_view(current)) << "]";
    if (optional) out << " (- to clear)";
  }
  out << ": ";
  out.flush();

  const std::string line = in.ReadLine();
  std::string_view answer = TrimSpace(line);
  if (answer.empty()) return current;
  if (optional && answer == "-") return "";
  return std::string(answer);
}

}  // namespace yorv
