/*
 * Fixes the exact text results of the path helpers, including the cases where nothing is
 * normalised or no segment is left.
 */
#include "archive/item_path_utils.h"

#include <gtest/gtest.h>

namespace ArchiveServer {
namespace {

TEST(ItemPathUtilsTest, ResolvesRelativePaths) {
  struct Case {
    const char* base;
    const char* relative;
    const char* expected;
  };
  const Case cases[] = {
      {"a/b/c", "../../x", "a/x"},
      {"a/b/c/", "../x", "a/b/x"},
      {"a/b", "x", "a/b/x"},
      {"a/b/c", "x/../y", "a/b/y"},  // the text before "../" is dropped
      {"a", "../x", "a/../x"},       // no segment left to climb: the whole base stays
      {"", "../x", "../x"},
      {"a/b", "", "a/b"},
      {"photos/P1/albums/A1/assets", "../../../assets/X1", "photos/P1/assets/X1"},
  };
  // In the longest case three climbs remove assets, A1 and albums, so "photos/P1" remains and
  // "assets/X1" is put after it.
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveRelativeItemPath(c.base, c.relative), c.expected) << c.base << " + " << c.relative;
  }
}

TEST(ItemPathUtilsTest, JoinsWithoutNormalising) {
  // The doubled slash is expected: the join adds its own whatever the left side ends with.
  EXPECT_EQ(JoinItemPath("a/", "b"), "a//b");
  EXPECT_EQ(JoinItemPath("a", "b"), "a/b");
  EXPECT_EQ(JoinItemPath("", "b"), "b");
  EXPECT_EQ(JoinItemPath("a", ""), "a");
}

TEST(ItemPathUtilsTest, SplitsTheFirstSegment) {
  // One variable is reused because the function changes it, so both the returned segment and the
  // remaining text are checked after each call.
  std::string text = "a/b/c";
  EXPECT_EQ(SplitFirstSegment(text, '/'), "a");
  EXPECT_EQ(text, "b/c");
  text = "/x";
  EXPECT_EQ(SplitFirstSegment(text, '/'), "");
  EXPECT_EQ(text, "x");
  text = "last";
  EXPECT_EQ(SplitFirstSegment(text, '/'), "last");
  EXPECT_EQ(text, "");
}

}  // namespace
}  // namespace ArchiveServer
