#include "config/internal/prompt.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>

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

LineReader& StdinReader() {
  static LineReader reader(STDIN_FILENO);
  return reader;
}

namespace {

// The terminal as it was before a hidden answer; read by the signal handler.
termios g_saved_term;
volatile sig_atomic_t g_hidden_fd = -1;
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void RestoreAndReraise(int sig) {
  if (g_hidden_fd >= 0) tcsetattr(g_hidden_fd, TCSANOW, &g_saved_term);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Keeps what is typed on a terminal from being shown while it lives; the
// newline of Enter is still echoed. Does nothing when `fd` is no terminal.
class HiddenInput {
 public:
  explicit HiddenInput(int fd) {
    if (tcgetattr(fd, &g_saved_term) != 0) return;
    termios quiet = g_saved_term;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    struct sigaction sa {};
    sa.sa_handler = RestoreAndReraise;
    sigemptyset(&sa.sa_mask);
    g_hidden_fd = fd;
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) sigaction(kEndingSignals[i], &sa, &old_[i]);
    // TCSANOW: what was typed ahead stays to be read.
    active_ = tcsetattr(fd, TCSANOW, &quiet) == 0;
  }
  ~HiddenInput() {
    if (g_hidden_fd < 0) return;
    if (active_) tcsetattr(g_hidden_fd, TCSANOW, &g_saved_term);
    g_hidden_fd = -1;
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) sigaction(kEndingSignals[i], &old_[i], nullptr);
  }
  HiddenInput(const HiddenInput&) = delete;
  HiddenInput& operator=(const HiddenInput&) = delete;

 private:
  bool active_ = false;
  struct sigaction old_[std::size(kEndingSignals)]{};
};

}  // namespace

std::string PromptField(LineReader& in, std::ostream& out, std::string_view label, const std::string& current,
                        bool optional, bool secret) {
  // Hidden before the prompt shows: nothing typed after it may be echoed.
  std::optional<HiddenInput> quiet;
  if (secret) quiet.emplace(in.Fd());
  out << label;
  if (!current.empty()) {
    out << " [" << (secret ? std::string_view("********") : std::string_view(current)) << "]";
    if (optional) out << " (- to clear)";
  }
  out << ": ";
  out.flush();

  const std::string line = in.ReadLine();
  quiet.reset();
  std::string_view answer = TrimSpace(line);
  if (answer.empty()) return current;
  if (optional && answer == "-") return "";
  return std::string(answer);
}

}  // namespace yorv
