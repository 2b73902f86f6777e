/*
 * Checks ReadJsonBody on real files in a fresh temporary directory: one body that is rewritten,
 * three that must be refused, and one that grows. Opening and reading are separate steps, which
 * lets the last case change the file between the two.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "body/json_body.h"
#include "support/dir_fd.h"
#include "upload/send_files.h"

namespace yorv {
namespace {

TEST(ReadJsonBody, ReadsTheOpenedFile) {
  char tmpl[] = "/tmp/yorv-json-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::ofstream(dir + "/good.json") << R"({"casenumber":"1"})";
  std::ofstream(dir + "/bad.json") << "{";
  std::ofstream(dir + "/empty.json").close();
  std::ofstream(dir + "/huge.json").close();
  // truncate sets the length without writing data, so a file one byte past the limit costs no 16
  // MiB write.
  ASSERT_EQ(truncate((dir + "/huge.json").c_str(), kMaxJsonFileBytes + 1), 0);
  auto build = [&](const std::string& name) {
    const std::string path = dir + "/" + name;
    Result<OpenedFile> f = OpenRegularFile(path);
    EXPECT_TRUE(f) << name;
    return f ? ReadJsonBody(*f, path) : Fail(f.error());
  };

  EXPECT_EQ(build("good.json").value_or(""), R"({"incidentId":"1"})");
  EXPECT_EQ(build("bad.json").error().Text(), "invalid JSON in bad.json: incomplete JSON at offset 1");
  EXPECT_TRUE(build("empty.json").error().Is(ErrEmptyFile()));
  EXPECT_EQ(build("huge.json").error().Text(), "read " + dir + "/huge.json: file is larger than 16 MiB");
  // No more than the size at the open is read.
  Result<OpenedFile> growing = OpenRegularFile(dir + "/good.json");
  ASSERT_TRUE(growing);
  // The open recorded 18 bytes, the length of {"casenumber":"1"}; the appended space makes it 19
  // before the read starts.
  std::ofstream(dir + "/good.json", std::ios::app) << " ";
  Result<std::string> grown = ReadJsonBody(*growing, dir + "/good.json");
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().Text(), "read " + dir + "/good.json: the file grew while it was read, from 18 bytes");
  EXPECT_TRUE(grown.error().Cause());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace yorv
