/*
 * Checks the memo's two promises through Keep and Find alone: a value comes back just for its own
 * key, type and version, and a changed version or a new key in a full memo empties it.
 */
#include "archive/content_memo.h"

#include <gtest/gtest.h>

#include <string>

namespace ArchiveServer {
namespace {

constexpr ContentVersion kFirst{true, 7, 1};
constexpr ContentVersion kSecond{true, 8, 1};
// Differs from kFirst in the last number alone, as kSecond does in the middle one, so a comparison
// that skipped either would fail a case.
constexpr ContentVersion kOwnChange{true, 7, 2};

TEST(ContentMemoTest, AValueIsFoundOnlyAtTheVersionItWasReadAt) {
  const struct {
    const char* name;
    ContentVersion kept;
    ContentVersion asked;
    bool found;
  } cases[] = {
      {"the same version", kFirst, kFirst, true},
      {"a newer data version", kFirst, kSecond, false},
      {"a change of the session's own", kFirst, kOwnChange, false},
      {"asked without a version", kFirst, ContentVersion(), false},
      {"kept without a version", ContentVersion(), ContentVersion(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContentMemo memo;
    memo.Keep("k", c.kept, std::string("v"));
    // In the last case both versions are the same default one, yet nothing is found, because Keep
    // returned before storing.
    const std::optional<std::string> found = memo.Find<std::string>("k", c.asked);
    EXPECT_EQ(found.has_value(), c.found);
    if (found) {
      EXPECT_EQ(*found, "v");
    }
    EXPECT_FALSE(memo.Find<std::string>("other", c.asked)) << "another key";
    EXPECT_FALSE(memo.Find<int>("k", c.asked)) << "another type";
  }
}

TEST(ContentMemoTest, ANewVersionOrAFullMemoDropsWhatWasKept) {
  ContentMemo memo(2);
  memo.Keep("a", kFirst, 1);
  memo.Keep("b", kFirst, 2);
  // Size 2 has reached the capacity, but "a" is already a key, so nothing is cleared and "b"
  // survives.
  memo.Keep("a", kFirst, 3);  // replaced, not added
  EXPECT_EQ(memo.Find<int>("a", kFirst), 3);
  EXPECT_EQ(memo.Find<int>("b", kFirst), 2);
  memo.Keep("c", kFirst, 4);  // one more than the capacity
  EXPECT_FALSE(memo.Find<int>("a", kFirst));
  EXPECT_FALSE(memo.Find<int>("b", kFirst));
  EXPECT_EQ(memo.Find<int>("c", kFirst), 4);
  memo.Keep("d", kSecond, 5);
  EXPECT_FALSE(memo.Find<int>("c", kFirst));
  EXPECT_FALSE(memo.Find<int>("c", kSecond)) << "a value of the old version is not carried over";
  EXPECT_EQ(memo.Find<int>("d", kSecond), 5);
}

}  // namespace
}  // namespace ArchiveServer
