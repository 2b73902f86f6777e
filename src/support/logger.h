// The daemon's structured logger: one line of key=value pairs per record,
// lines never split or interleaved. DEBUG and INFO records logged on a thread
// that runs an event loop (RunLoggingPerTurn) gather until that loop has run
// the handlers that were ready, then go out in one write (a burst of uploads
// logs thousands of lines a second, and a write per line costs more than the
// line). Anywhere else, and for a WARN or ERROR record, the record is written,
// with everything before it, before Log returns. Lines keep the order of the
// Log calls.
//
//   time=2025-03-05T14:07:31.042+01:00 level=WARN msg="Upload attempt failed" file=/a.json attempt=1
#pragma once

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

namespace boost::asio {
class io_context;
}

namespace yorv {

enum class Level { kDebug, kInfo, kWarn, kError };

struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(std::string_view(v)) {}
  Attr(std::string_view k, const char* v) : key(k), value(std::string_view(v)) {}
  Attr(std::string_view k, long long v) : key(k), value(v) {}
  Attr(std::string_view k, int v) : key(k), value(static_cast<long long>(v)) {}
  std::string_view key;
  std::variant<std::string_view, long long> value;
};

class Logger {
 public:
  // `journal_priority`: start each line with "<N>", the syslog priority of
  // its level, which the journal strips and stores as the priority. A logger
  // outlives the loops it is used from.
  explicit Logger(int fd, Level min_level = Level::kInfo, bool journal_priority = false);
  ~Logger();  // writes what is pending
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool Enabled(Level level) const { return level >= min_level_; }
  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kDebug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kError, msg, attrs); }

  // Returns once every line logged before the call is written.
  void Flush();

 private:
  // With mu_ held: waits for the fd, then writes what is pending, lock
  // released meanwhile.
  void WritePending(std::unique_lock<std::mutex>& lock);

  int fd_;
  Level min_level_;
  bool journal_priority_;
  std::mutex mu_;
  std::condition_variable done_;  // a write ended
  // Lines not yet written. Whoever makes it non-empty on a loop's thread
  // posts one flush to that loop; the lines logged meanwhile go with it.
  std::string pending_;
  std::string spare_;
  bool writing_ = false;  // someone is writing to fd_
};

// Runs `loop` on the calling thread until run() returns, its DEBUG and INFO
// records written once per turn of the loop (see Logger); what is pending is
// written before it returns.
void RunLoggingPerTurn(boost::asio::io_context& loop);

// The process-wide logger on standard output (minimum level INFO). The first
// call creates it and decides whether standard output is the journal.
Logger& ProcessLogger();
// Before the first ProcessLogger() call: the process logger drops every record
// (for commands that report in their own lines).
void DiscardProcessLog();

// A value as a record writes it: as it is, or quoted with escapes when it is
// empty or holds a blank, a quotation mark, "=" or anything not printable.
void AppendLogValue(std::string& out, std::string_view s);
// The same quoted whatever it holds.
void AppendLogQuoted(std::string& out, std::string_view s);
// Free text with the same escapes for what a terminal would act on (control
// characters, invalid UTF-8, characters that are not printable), but no
// quotes, and quotation marks and backslashes as they are.
void AppendLogText(std::string& out, std::string_view s);

}  // namespace yorv
