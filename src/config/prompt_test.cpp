#include "config/internal/prompt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

namespace yorv {
namespace {

// A pipe whose read end holds `data`, then end of input.
int PipeWith(const std::string& data) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  EXPECT_EQ(write(p[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(p[1]);
  return p[0];
}

TEST(PromptLineReader, LinesFromOneBlock) {
  const std::string longer(3 * LineReader::kBufferSize + 17, 'x');
  const std::string straddling(3000, 'y');  // the second copy crosses a buffer boundary
  const std::vector<std::string> lines = {"a\n", longer + "\n", straddling + "\n", straddling + "\n", "\r\n",
                                          "\n",  "last"};
  std::string block;
  for (const auto& l : lines) block += l;
  int fd = PipeWith(block);
  LineReader r(fd);
  for (const auto& l : lines) EXPECT_EQ(r.ReadLine(), l);
  EXPECT_EQ(r.ReadLine(), "");
  EXPECT_EQ(r.ReadLine(), "");
  close(fd);
}

TEST(PromptLineReader, ReadErrorEndsInput) {
  int fd = open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  LineReader r(fd);
  EXPECT_EQ(r.ReadLine(), "");
  close(fd);
}

// On a terminal, end-of-file is one empty read and later reads would block
// again; after it, every prompt must keep its value rather than wait.
TEST(PromptLineReader, TerminalEndOfFileIsFinal) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  // NOLINTNEXTLINE(concurrency-mt-unsafe): one thread
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  const std::string typed = "abc\n\x04late\n";  // Ctrl-D between two lines
  ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  LineReader r(slave);
  EXPECT_EQ(r.ReadLine(), "abc\n");
  EXPECT_EQ(r.ReadLine(), "");
  EXPECT_EQ(r.ReadLine(), "");  // "late" is not read
  close(slave);
  close(master);
}

TEST(PromptField, FormsAndAnswers) {
  struct Case {
    std::string current;
    bool optional;
    bool secret;
    std::string input;
    std::string prompt;
    std::string want;
  };
  const Case cases[] = {
      {"", false, false, "  v  \n", "L: ", "v"},
      {"", true, false, "v\n", "L: ", "v"},
      {"cur", false, false, "new\n", "L [cur]: ", "new"},
      {"cur", true, false, "new\n", "L [cur] (- to clear): ", "new"},
      {" cur ", false, false, "\n", "L [ cur ]: ", " cur "},      // Enter keeps, untrimmed
      {"cur", false, false, " \t\r\n", "L [cur]: ", "cur"},       // all white keeps
      {"cur", false, false, "", "L [cur]: ", "cur"},              // end of input keeps
      {"cur", true, false, "-\n", "L [cur] (- to clear): ", ""},  // clears an optional field
      {"cur", true, false, " - \r\n", "L [cur] (- to clear): ", ""},
      {"", true, false, "-\n", "L: ", ""},
      {"cur", true, false, "--\n", "L [cur] (- to clear): ", "--"},
      {"cur", false, false, "-\n", "L [cur]: ", "-"},  // required: taken literally
      {"cur", false, false, "\xC2\xA0\xE3\x80\x80 a b\xE2\x80\xA8\n", "L [cur]: ", "a b"},
      {"s3cret", false, true, "\n", "L [********]: ", "s3cret"},
      {"x", false, true, "typed\n", "L [********]: ", "typed"},
      {"", false, true, "k\n", "L: ", "k"},
  };
  for (const Case& c : cases) {
    int fd = PipeWith(c.input);
    LineReader r(fd);
    std::ostringstream out;
    EXPECT_EQ(PromptField(r, out, "L", c.current, c.optional, c.secret), c.want) << c.input;
    EXPECT_EQ(out.str(), c.prompt) << c.input;
    close(fd);
  }
}

// Remembers what had been written each time the stream was flushed.
class RecordingBuf : public std::stringbuf {
 public:
  std::vector<std::string> flushed;

 protected:
  int sync() override {
    flushed.push_back(str());
    return 0;
  }
};

TEST(PromptField, PromptIsFlushedBeforeTheAnswer) {
  int fd = PipeWith("a\n");
  LineReader r(fd);
  RecordingBuf buf;
  std::ostream out(&buf);
  PromptField(r, out, "L", "cur", true);
  ASSERT_EQ(buf.flushed.size(), 1u);
  EXPECT_EQ(buf.flushed[0], "L [cur] (- to clear): ");
  close(fd);
}

// Writes to a descriptor on every flush.
class FdBuf : public std::stringbuf {
 public:
  explicit FdBuf(int fd) : fd_(fd) {}

 protected:
  int sync() override {
    const std::string s = str();
    str("");
    return write(fd_, s.data(), s.size()) == static_cast<ssize_t>(s.size()) ? 0 : -1;
  }

 private:
  int fd_;
};

// On a terminal, the key typed at its prompt is not shown; only the line
// end of Enter is. Echo is back afterwards, also after end of input; other
// answers are shown as typed.
TEST(PromptField, SecretIsNotEchoedOnATerminal) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  // NOLINTNEXTLINE(concurrency-mt-unsafe): one thread
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  // What the terminal shows from now until `until` appears.
  auto shown_until = [&](const std::string& until) {
    std::string seen;
    char buf[256];
    while (seen.find(until) == std::string::npos) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 5000) != 1) break;
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
    }
    return seen;
  };
  struct Case {
    bool secret;
    std::string typed;
    std::string want;
    std::string shown;  // after the prompt
  };
  const Case cases[] = {
      {true, "s3cr3t-key\n", "s3cr3t-key", "\r\n"},
      {false, "visible\n", "visible", "visible\r\n"},
      {true, "\x04", "cur", ""},  // end of input
  };
  for (const Case& c : cases) {
    LineReader r(slave);
    FdBuf buf(slave);
    std::ostream out(&buf);
    std::string got;
    std::thread prompt([&] { got = PromptField(r, out, "Key", "cur", false, c.secret); });
    std::string seen = shown_until(": ");
    ASSERT_EQ(write(master, c.typed.data(), c.typed.size()), static_cast<ssize_t>(c.typed.size()));
    prompt.join();
    EXPECT_EQ(got, c.want);
    ASSERT_EQ(write(slave, "|", 1), 1);  // marks the end of what the answer showed
    seen = shown_until("|");
    EXPECT_EQ(seen, c.shown + "|") << c.typed;
    termios t{};
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    EXPECT_TRUE(t.c_lflag & ECHO) << "echo is on again";
  }
  close(slave);
  close(master);
}

}  // namespace
}  // namespace yorv
