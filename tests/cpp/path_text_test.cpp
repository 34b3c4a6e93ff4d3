// Paths as text: the parent and joining rules that the description search and the
// configuration directory follow.
#include "path_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vorn {
namespace {

// Only the root and the empty path give nullopt, while a lone component gives an empty string. A
// caller climbing ancestors can therefore still try the current directory before it stops.
// Trailing separators do not count as a component: "a/b/" loses "/" and then "b", leaving "a".
TEST(PathTextTest, ParentRemovesTheLastComponent) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"a/b/c", "a/b"}, {"a/b/", "a"}, {"a//b", "a"},     {"a", ""},
      {"./a", "."},     {".", ""},     {"..", ""},        {"/a", "/"},
      {"//a", "/"},     {"/a/b", "/a"}, {"", std::nullopt}, {"/", std::nullopt},
      {"///", std::nullopt},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(parent_path(path), expected) << path;
}

struct JoinCase {
  const char* base;
  const char* relative;
  const char* joined;
};

// An empty base gets no separator, since "/b" would turn a relative path into an absolute one.
// Separators already present are kept, not collapsed, so "a//" stays as it is.
TEST(PathTextTest, JoinAddsOneSeparatorOnlyWhenNeeded) {
  const JoinCase cases[] = {
      {"a", "b", "a/b"}, {"a/", "b", "a/b"}, {"a//", "b", "a//b"}, {"", "b", "b"},
      {"/", "b", "/b"},  {"a", "", "a/"},
  };
  for (const JoinCase& c : cases) {
    EXPECT_EQ(join_path(c.base, c.relative), c.joined) << c.base << " + " << c.relative;
  }
}

TEST(PathTextTest, AbsoluteMeansALeadingSeparator) {
  EXPECT_TRUE(is_absolute_path("/a"));
  EXPECT_TRUE(is_absolute_path("/"));
  EXPECT_FALSE(is_absolute_path("a/"));
  EXPECT_FALSE(is_absolute_path("./a"));
  EXPECT_FALSE(is_absolute_path(""));
}

}  // namespace
}  // namespace vorn
