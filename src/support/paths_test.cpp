#include "support/paths.h"

#include <gtest/gtest.h>

namespace yorv {
namespace {

TEST(Paths, Clean) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"a/./b", "a/b"},
      {"/srv/in/", "/srv/in"},
      {"/srv/./in", "/srv/in"},
      {"/srv/in/sub/..", "/srv/in"},
      {"a//b///c/", "a/b/c"},
      {".", "."},
      {"./", "."},
      {"a/..", "."},
      {"../a/../b", "../b"},
      {"/a/b/../../..", "/"},
      {" x /", " x "},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << "input: " << in;
}

TEST(Paths, ParentBaseExtension) {
  struct Case {
    const char* path;
    const char* parent;
    const char* base;
    const char* ext;
  };
  const Case cases[] = {
      {"/data/in/a.json", "/data/in", "a.json", ".json"},
      {"/a.json", "/", "a.json", ".json"},
      {"a.json", ".", "a.json", ".json"},
      {"/data/json//x.tar.JSON", "/data/json", "x.tar.JSON", ".JSON"},
      {"/d/report", "/d", "report", ""},
      {"/d/.json", "/d", ".json", ".json"},
      {"/d/sub/", "/d/sub", "sub", ""},
      {"/d.x/file", "/d.x", "file", ""},
      {"", ".", ".", ""},
      {"/", "/", "/", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParentDir(c.path), c.parent) << c.path;
    EXPECT_EQ(BaseName(c.path), c.base) << c.path;
    EXPECT_EQ(Extension(c.path), c.ext) << c.path;
  }
}

TEST(Paths, Join) {
  EXPECT_EQ(JoinPath({"/q", "a.json"}), "/q/a.json");
  EXPECT_EQ(JoinPath({"/q/", "/a.json"}), "/q/a.json");
  EXPECT_EQ(JoinPath({"q/../r", "a"}), "r/a");
  EXPECT_EQ(JoinPath({"", "a"}), "a");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinPath({"  ", "a.json"}), "  /a.json");
}

}  // namespace
}  // namespace yorv
