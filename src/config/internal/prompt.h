// Console prompts: one buffered line reader over an input descriptor, and
// PromptField, which asks for one setting and returns its new value.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

namespace yorv {

// Reads lines through one fixed buffer. Prompts share a single reader so
// that input arriving in one block (a pipe, a redirected file) is consumed
// one line per prompt and nothing read ahead is lost between prompts.
class LineReader {
 public:
  static constexpr size_t kBufferSize = 4096;

  explicit LineReader(int fd) : fd_(fd) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Everything up to and including the next line feed, however long. At
  // the end of input or on a read error: what was read before it, possibly
  // empty. Once input has ended, no further read is attempted, so a
  // terminal's end-of-file ends every later prompt too.
  std::string ReadLine();
  int Fd() const { return fd_; }

 private:
  int fd_;
  char buf_[kBufferSize];
  size_t pos_ = 0;
  size_t len_ = 0;
  bool ended_ = false;
};

// The reader over standard input, created on first use and shared by every
// prompt of the program.
LineReader& StdinReader();

// Prints the prompt for `label` (flushed before reading), reads one answer
// and returns the field's new value: `current` unchanged for an empty or
// all-white answer, the empty text for "-" on an optional field, otherwise
// the answer without surrounding white space. With `secret`, a non-empty
// current value is shown only as a fixed mask, and when the input is a
// terminal what is typed is not shown (only the line end is), its echo
// turned back on after the answer, at end of input, or when a signal ends
// the program during the prompt.
std::string PromptField(LineReader& in, std::ostream& out, std::string_view label, const std::string& current,
                        bool optional, bool secret = false);

}  // namespace yorv
