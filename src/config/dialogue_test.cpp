/*
 * Runs the prompts over a pipe and a string stream, so that both the edited record and the exact
 * printed text can be compared without a terminal.
 */
#include "config/internal/dialogue_steps.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

namespace yorv {
namespace {

// The data is written before anyone reads, so it must fit the pipe's own buffer. The caller closes
// the returned descriptor.
int PipeWith(const std::string& data) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  EXPECT_EQ(write(p[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(p[1]);
  return p[0];
}

const Config kCurrent{.api_key = "key", .api_url = "http://h", .pdf_dir = "p", .json_dir = "j", .quarantine_dir = "q"};

TEST(DialoguePrompts, OrderFieldsAndOneLineEach) {
  // Answers follow the dialogue's order, not the record's: the JSON directory comes before the PDF
  // one.
  int fd = PipeWith("http://new\nk2\n/j2\n/p2\n/q2\n");
  LineReader r(fd);
  std::ostringstream out;
  Config got = PromptConfigFields(kCurrent, r, out);
  EXPECT_EQ(
      got,
      (Config{.api_key = "k2", .api_url = "http://new", .pdf_dir = "/p2", .json_dir = "/j2", .quarantine_dir = "/q2"}));
  EXPECT_EQ(out.str(),
            "Vantrel WebAPI URL [http://h]: API Key [********]: Path to JSON directory (e.g. /home/pi/jsons) [j]: "
            "Path to PDF directory (optional, e.g. /home/pi/pdfs) [p] (- to clear): "
            "Path to quarantine directory (optional, e.g. /home/pi/quarantine) [q] (- to clear): ");
  close(fd);
}

TEST(DialoguePrompts, EndOfInputKeepsTheRest) {
  // The empty line keeps the address, "new-key" counts without a line feed, and later prompts find
  // ended input.
  int fd = PipeWith("\nnew-key");
  LineReader r(fd);
  std::ostringstream out;
  Config want = kCurrent;
  want.api_key = "new-key";
  EXPECT_EQ(PromptConfigFields(kCurrent, r, out), want);
  close(fd);
}

}  // namespace
}  // namespace yorv
