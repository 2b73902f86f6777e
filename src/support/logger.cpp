#include "support/logger.h"
#include "support/internal/log_line.h"

#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "support/text.h"

namespace yorv {
namespace {

const char* LevelName(Level l) {
  switch (l) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

const char* JournalPriority(Level l) {
  switch (l) {
    case Level::kDebug:
      return "<7>";
    case Level::kInfo:
      return "<6>";
    case Level::kWarn:
      return "<4>";
    case Level::kError:
      return "<3>";
  }
  return "<6>";
}

bool IsPrintable(int32_t cp) {
  if (cp == ' ') return true;
  if (IsUnicodeSpace(cp)) return false;
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp < 0x7F) return true;
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8 == static_cast<locale_t>(nullptr)) return cp >= 0xA0;
  return iswprint_l(static_cast<wint_t>(cp), utf8) != 0;
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7F) return true;
      ++i;
      continue;
    }
    size_t len;
    int32_t cp = DecodeUtf8(s, i, &len);
    if (cp < 0 || !IsPrintable(cp)) return true;
    i += len;
  }
  return false;
}

void AppendHexEscape(std::string& out, char kind, uint32_t v, int digits) {
  static const char kHex[] = "0123456789abcdef";
  out += '\\';
  out += kind;
  for (int d = digits - 1; d >= 0; --d) out += kHex[(v >> (4 * d)) & 0xF];
}

void WriteAll(int fd, const std::string& line) {
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    off += static_cast<size_t>(n);
  }
}

}  // namespace

namespace {

// The escapes of a quoted value; unquoted text keeps its quotation marks
// and backslashes.
void AppendEscaped(std::string& out, std::string_view s, bool quoted) {
  // Printable ASCII that stays as it is, appended in runs: most text is.
  auto plain = [quoted](unsigned char c) { return c >= 0x20 && c < 0x7F && !(quoted && (c == '"' || c == '\\')); };
  size_t i = 0;
  while (i < s.size()) {
    if (const size_t end = AppendPlainRun(out, s, i, plain); end > i) {
      i = end;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += quoted ? "\\\"" : "\"";
          break;
        case '\\':
          out += quoted ? "\\\\" : "\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            AppendHexEscape(out, 'x', c, 2);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t len;
    int32_t cp = DecodeUtf8(s, i, &len);
    if (cp < 0) {
      AppendHexEscape(out, 'x', c, 2);
    } else if (IsPrintable(cp)) {
      out.append(s.substr(i, len));
    } else if (cp < 0x10000) {
      AppendHexEscape(out, 'u', static_cast<uint32_t>(cp), 4);
    } else {
      AppendHexEscape(out, 'U', static_cast<uint32_t>(cp), 8);
    }
    i += len;
  }
}

}  // namespace

void AppendLogValue(std::string& out, std::string_view s) {
  if (!NeedsQuoting(s)) {
    out.append(s);
    return;
  }
  AppendLogQuoted(out, s);
}

void AppendLogQuoted(std::string& out, std::string_view s) {
  out += '"';
  AppendEscaped(out, s, true);
  out += '"';
}

void AppendLogText(std::string& out, std::string_view s) { AppendEscaped(out, s, false); }

namespace {

// One second's stamp up to its seconds, and its zone: a burst logs
// thousands of records a second, and localtime_r with two snprintf calls
// cost more than the rest of a record. Kept per thread, with the zone it
// was made in (which only tzset() changes).
struct SecondStamp {
  bool set = false;
  time_t secs = 0;
  long zone = 0;
  const char* names[2] = {nullptr, nullptr};
  std::string head;  // "2025-03-05T14:07:31"
  std::string tail;  // "Z" or "+01:00"
};

thread_local SecondStamp t_stamp;

void MakeStamp(SecondStamp& st, time_t secs) {
  struct tm tm;
  localtime_r(&secs, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                        tm.tm_hour, tm.tm_min, tm.tm_sec);
  st.head.assign(buf, static_cast<size_t>(n));
  long off = tm.tm_gmtoff;
  if (off == 0) {
    st.tail = "Z";
  } else {
    const char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    st.tail.assign(buf, static_cast<size_t>(n));
  }
  // After localtime_r, which sets the zone up on its first call.
  st.set = true;
  st.secs = secs;
  st.zone = timezone;
  st.names[0] = tzname[0];
  st.names[1] = tzname[1];
}

void AppendLogTime(std::string& out, int64_t unix_ns) {
  time_t secs = static_cast<time_t>(unix_ns / 1000000000);
  int64_t rem = unix_ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    --secs;
  }
  SecondStamp& st = t_stamp;
  if (!st.set || st.secs != secs || st.zone != timezone || st.names[0] != tzname[0] || st.names[1] != tzname[1]) {
    MakeStamp(st, secs);
  }
  const int ms = static_cast<int>(rem / 1000000);
  out += st.head;
  out += '.';
  out += static_cast<char>('0' + ms / 100);
  out += static_cast<char>('0' + ms / 10 % 10);
  out += static_cast<char>('0' + ms % 10);
  out += st.tail;
}

}  // namespace

std::string FormatLogTime(int64_t unix_ns) {
  std::string out;
  AppendLogTime(out, unix_ns);
  return out;
}

std::string FormatLogLine(int64_t unix_ns, Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  std::string line;
  line.reserve(128);
  line += "time=";
  AppendLogTime(line, unix_ns);
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  AppendLogValue(line, msg);
  for (const Attr& a : attrs) {
    line += ' ';
    AppendLogValue(line, a.key);
    line += '=';
    if (auto* s = std::get_if<std::string_view>(&a.value)) {
      AppendLogValue(line, *s);
    } else {
      line += std::to_string(std::get<long long>(a.value));
    }
  }
  line += '\n';
  return line;
}

namespace {
// Beyond this much pending text the caller writes it at once (a loop that
// logs for long without ending its turn must not make the daemon's memory
// grow without bound).
constexpr size_t kMaxPending = 256 * 1024;

// The loop the calling thread is running, if RunLoggingPerTurn runs it.
thread_local boost::asio::io_context* t_loop = nullptr;

// A turn's flush: it writes what is pending when its loop runs it, or when
// the loop drops it unrun (stopped, then destroyed), so no batch is left
// behind.
class TurnFlush {
 public:
  explicit TurnFlush(Logger* log) : log_(log) {}
  TurnFlush(TurnFlush&& other) noexcept : log_(std::exchange(other.log_, nullptr)) {}
  TurnFlush& operator=(TurnFlush&&) = delete;
  ~TurnFlush() {
    if (log_ != nullptr) log_->Flush();
  }
  void operator()() { std::exchange(log_, nullptr)->Flush(); }

 private:
  Logger* log_;
};

}  // namespace

Logger::Logger(int fd, Level min_level, bool journal_priority)
    : fd_(fd), min_level_(min_level), journal_priority_(journal_priority) {}

Logger::~Logger() { Flush(); }

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (!Enabled(level)) return;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  std::string line = FormatLogLine(static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec, level, msg, attrs);
  if (journal_priority_) line.insert(0, JournalPriority(level));
  std::unique_lock<std::mutex> lock(mu_);
  const bool was_empty = pending_.empty();
  pending_ += line;
  boost::asio::io_context* loop = t_loop;
  if (level >= Level::kWarn || loop == nullptr || pending_.size() >= kMaxPending) {
    WritePending(lock);
    return;
  }
  lock.unlock();
  // The first line of a batch owes its flush; later ones ride along.
  if (was_empty) boost::asio::post(*loop, TurnFlush(this));
}

void Logger::WritePending(std::unique_lock<std::mutex>& lock) {
  done_.wait(lock, [&] { return !writing_; });
  if (pending_.empty()) return;  // written meanwhile by whoever held the fd
  writing_ = true;
  std::string out;
  out.swap(spare_);
  out.swap(pending_);  // pending_ takes the spare buffer's capacity
  lock.unlock();
  WriteAll(fd_, out);
  lock.lock();
  out.clear();
  if (out.capacity() <= kMaxPending) spare_.swap(out);
  writing_ = false;
  done_.notify_all();
}

void Logger::Flush() {
  std::unique_lock<std::mutex> lock(mu_);
  WritePending(lock);
}

void RunLoggingPerTurn(boost::asio::io_context& loop) {
  boost::asio::io_context* const outer = std::exchange(t_loop, &loop);
  loop.run();
  t_loop = outer;
  ProcessLogger().Flush();
}

bool FdIsJournalStream(int fd) {
  const char* env = std::getenv("JOURNAL_STREAM");
  if (env == nullptr) return false;
  unsigned long long dev = 0, ino = 0;
  if (std::sscanf(env, "%llu:%llu", &dev, &ino) != 2) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

namespace {
std::atomic<bool> discard_process_log{false};
}  // namespace

void DiscardProcessLog() { discard_process_log = true; }

Logger& ProcessLogger() {
  // A write to descriptor -1 fails, and the logger drops what it cannot write.
  static Logger instance(discard_process_log ? -1 : STDOUT_FILENO, discard_process_log ? Level::kError : Level::kInfo,
                         FdIsJournalStream(STDOUT_FILENO));
  return instance;
}

}  // namespace yorv
