/*
 * Checks the identifier taken from a PDF's name and the exact bytes of the form around a file.
 * Since the boundary is random, BoundaryOf reads it back from the content type, and Expected
 * spells out the whole body with it for comparison against head, content and tail joined by Whole.
 */
#include "body/multipart_body.h"

#include <gtest/gtest.h>

#include <regex>

namespace yorv {
namespace {

TEST(PdfFilename, IdFromTheName) {
  // "a_b-c_d.tar.gz" loses just ".gz", then "_d.tar", and ends as "a_b c". A dot in a directory
  // name does not count as an extension.
  const std::pair<const char*, const char*> cases[] = {
      {"/data/pdfs/2024-0815_Report.pdf", "2024 0815"},
      {"/data/pdfs/E-123_A_B.pdf", "E 123_A"},
      {"/data/pdfs/12345.pdf", "12345"},
      {"/data/pdfs/A-1-2.backup.pdf", "A 1 2.backup"},
      {"/data/pdfs/Scan_2024-05-01.PDF", "Scan"},
      {"/data/pdfs/_scan.pdf", ""},
      {"/data/pdfs/.pdf", ""},
      {"/data/pdfs/noext", "noext"},
      {"/data/pdfs.d/x-y", "x y"},
      {"rel/a_b-c_d.tar.gz", "a_b c"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(ParsePdfFilename(path), want) << path;
}

// The boundary, checked for form, from the content type.
std::string BoundaryOf(const MultipartForm& form) {
  static const std::regex kType("multipart/form-data; boundary=([0-9a-f]{60})");
  std::smatch m;
  EXPECT_TRUE(std::regex_match(form.content_type, m, kType)) << form.content_type;
  // On a mismatch the failure is already recorded, and the empty boundary makes the comparison of
  // the body fail too.
  return m.size() > 1 ? m[1].str() : "";
}

std::string Expected(const std::string& b, const std::string& id, const std::string& filename_param,
                     const std::string& content) {
  return "--" + b + "\r\nContent-Disposition: form-data; name=\"incidentId\"\r\n\r\n" + id + "\r\n--" + b +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename_param +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + b + "--\r\n";
}

std::string Whole(const MultipartForm& form, const std::string& content) { return form.head + content + form.tail; }

TEST(Multipart, LaysTheFormOutByteForByte) {
  using namespace std::string_literals;  // a NUL inside, none after
  // The s suffix keeps the bytes after the NUL, which a plain literal would lose. The line
  // starting with two hyphens must pass through unchanged.
  const std::string content = "%PDF-1.7\r\n\0\xFF binary\n--not-a-boundary\r\n"s;
  const std::string path = "/data/pdfs/2024-0815_Report.pdf";
  MultipartForm a = BuildMultipartForm(path);
  MultipartForm b = BuildMultipartForm(path);
  const std::string ba = BoundaryOf(a), bb = BoundaryOf(b);
  EXPECT_EQ(Whole(a, content), Expected(ba, "2024 0815", "2024-0815_Report.pdf", content));
  // Two forms for the same path must not share a boundary.
  EXPECT_NE(ba, bb);
  EXPECT_EQ(Whole(b, ""), Expected(bb, "2024 0815", "2024-0815_Report.pdf", ""));
  // An empty identifier still gets its part, with nothing between the blank line and the next
  // boundary.
  MultipartForm empty = BuildMultipartForm("/data/pdfs/_.pdf");
  EXPECT_EQ(Whole(empty, ""), Expected(BoundaryOf(empty), "", "_.pdf", ""));
}

TEST(Multipart, QuotesTheFileNameButNotTheId) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\"b\\c-1_x.pdf", "a\\\"b\\\\c-1_x.pdf"},
      {"line\nfeed\r_1.pdf", "line%0Afeed%0D_1.pdf"},
      {"Br\xC3\xA4nde_2.pdf", "Br\xC3\xA4nde_2.pdf"},
  };
  for (const auto& [name, param] : cases) {
    MultipartForm form = BuildMultipartForm("/d/" + name);
    // The expected identifier comes from ParsePdfFilename itself, so this checks that it is placed
    // unquoted, not how it is parsed. For the first name it is a"b\c 1, while the file name
    // parameter carries the backslashes.
    EXPECT_EQ(Whole(form, "x"), Expected(BoundaryOf(form), ParsePdfFilename(name), param, "x")) << name;
  }
}

}  // namespace
}  // namespace yorv
