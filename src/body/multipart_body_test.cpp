#include "body/multipart_body.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

namespace yorv {
namespace {

namespace fs = std::filesystem;

TEST(PdfFilename, IdFromTheName) {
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
  for (const auto& [path, want] : cases) EXPECT_EQ(parsePdfFilename(path), want) << path;
}

class Multipart : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/yorv-multipart-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // The boundary, checked for form, from the content type.
  static std::string BoundaryOf(const MultipartBody& form) {
    static const std::regex kType("multipart/form-data; boundary=([0-9a-f]{60})");
    std::smatch m;
    EXPECT_TRUE(std::regex_match(form.contentType, m, kType)) << form.contentType;
    return m.size() > 1 ? m[1].str() : "";
  }

  static std::string Expected(const std::string& b, const std::string& id, const std::string& filename_param,
                              const std::string& content) {
    return "--" + b + "\r\nContent-Disposition: form-data; name=\"incidentId\"\r\n\r\n" + id + "\r\n--" + b +
           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename_param +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + b + "--\r\n";
  }

  std::string dir_;
};

TEST_F(Multipart, LaysTheFormOutByteForByte) {
  const std::string content("%PDF-1.7\r\n\0\xFF binary\n--not-a-boundary\r\n", 39);
  const std::string path = Write("2024-0815_Report.pdf", content);
  Result<MultipartBody> a = buildMultipartBody(path);
  Result<MultipartBody> b = buildMultipartBody(path);
  ASSERT_TRUE(a && b);
  const std::string ba = BoundaryOf(*a), bb = BoundaryOf(*b);
  EXPECT_EQ(a->body, Expected(ba, "2024 0815", "2024-0815_Report.pdf", content));
  EXPECT_NE(ba, bb);
  EXPECT_EQ(b->body, Expected(bb, "2024 0815", "2024-0815_Report.pdf", content));

  Result<MultipartBody> empty = buildMultipartBody(Write("_.pdf", ""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body, Expected(BoundaryOf(*empty), "", "_.pdf", ""));
}

TEST_F(Multipart, QuotesTheFileNameButNotTheId) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\"b\\c-1_x.pdf", "a\\\"b\\\\c-1_x.pdf"},
      {"line\nfeed\r_1.pdf", "line%0Afeed%0D_1.pdf"},
      {"Br\xC3\xA4nde_2.pdf", "Br\xC3\xA4nde_2.pdf"},
  };
  for (const auto& [name, param] : cases) {
    Result<MultipartBody> form = buildMultipartBody(Write(name, "x"));
    ASSERT_TRUE(form) << name;
    EXPECT_EQ(form->body, Expected(BoundaryOf(*form), parsePdfFilename(name), param, "x")) << name;
  }
}

TEST_F(Multipart, BuildsALargeFileInOneBuffer) {
  std::string content(3 << 20, '\0');
  std::mt19937 rng(1);
  for (char& c : content) c = static_cast<char>(rng());
  Result<MultipartBody> form = buildMultipartBody(Write("big.pdf", content));
  ASSERT_TRUE(form);
  EXPECT_EQ(form->body, Expected(BoundaryOf(*form), "big", "big.pdf", content));
  EXPECT_LT(form->body.capacity() - form->body.size(), 4096u);  // sized up front, not grown
}

TEST_F(Multipart, ReadsAFileOfUnknownSizeToItsEnd) {
  const std::string path = dir_ + "/pipe.pdf";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  std::string content(500000, 'p');
  for (size_t i = 0; i < content.size(); i += 997) content[i] = static_cast<char>(i);
  std::thread writer([&] { std::ofstream(path, std::ios::binary) << content; });
  Result<MultipartBody> form = buildMultipartBody(path);
  writer.join();
  ASSERT_TRUE(form);
  EXPECT_EQ(form->body, Expected(BoundaryOf(*form), "pipe", "pipe.pdf", content));
}

TEST_F(Multipart, FileErrorsComeBackUnchanged) {
  Result<MultipartBody> gone = buildMultipartBody(dir_ + "/gone.pdf");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "open " + dir_ + "/gone.pdf: no such file or directory");
  Result<MultipartBody> dir = buildMultipartBody(dir_);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Text(), "read " + dir_ + ": is a directory");
}

}  // namespace
}  // namespace yorv
