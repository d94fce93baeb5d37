/*
 * Pins down how order_by texts are read, which index they select and which keys and paths items
 * get. The table-driven tests print the input of a failing case, and several tests share the
 * descending index that ShippedIndex builds. Many expected keys and paths are written out in full,
 * so a change of the key format shows up here.
 */
#include "archive/indexing_utils.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include "archive/archive_scheme.h"

namespace ArchiveServer {
namespace {

// Collection is fixed because none of the functions tested here reads it.
std::shared_ptr<const Index> MakeIndex(const std::string& name, bool unique, std::vector<IndexField> fields) {
  auto index = std::make_shared<Index>();
  index->Name = name;
  index->Unique = unique;
  index->Fields = std::move(fields);
  index->Collection = "posts";
  return index;
}

// Each call builds a new object, so a test that compares pointers must keep the one it passed in.
std::shared_ptr<const Index> ShippedIndex() {
  return MakeIndex("ix__posts__created_time", false, {{"created_time", false, "ToTimeStamp"}});
}

TEST(IndexingUtilsTest, ParsesOrderByTexts) {
  struct Case {
    const char* text;
    std::vector<IndexField> expected;
  };
  const Case cases[] = {
      {"id", {{"id", true, ""}}},
      {"id(desc)", {{"id", false, ""}}},
      {"id(asc)", {{"id", true, ""}}},
      {"created_time(desc;ToTimeStamp)", {{"created_time", false, "ToTimeStamp"}}},
      {"created_time(ToTimeStamp)", {{"created_time", false, "ToTimeStamp"}}},
      {"", {{"", true, ""}}},
      {"a,b(desc)", {{"a", true, ""}, {"b", false, ""}}},
      {"a,", {{"a", true, ""}, {"", true, ""}}},
      // No closing parenthesis: the last character is cut all the same.
      {"t(asc;ToTimeStamp", {{"t", true, "ToTimeStam"}}},
      {"t(", {{"t", false, ""}}},
  };
  for (const Case& c : cases) {
    const std::vector<IndexField> fields = ParseOrderBy(c.text);
    // A wrong count ends the test here, before the loop could index past the expected fields.
    ASSERT_EQ(fields.size(), c.expected.size()) << c.text;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      EXPECT_EQ(fields[i].Name, c.expected[i].Name) << c.text;
      EXPECT_EQ(fields[i].Ascending, c.expected[i].Ascending) << c.text;
      EXPECT_EQ(fields[i].Conversion, c.expected[i].Conversion) << c.text;
    }
  }
}

TEST(IndexingUtilsTest, FindsTheIndexWhoseFieldsAgree) {
  // Stands first in the list, so a match on it would be returned instead of the shipped index and
  // fail the cases that expect that one.
  const auto withoutFields = MakeIndex("ix__nothing", false, {});
  const auto shipped = ShippedIndex();
  const IndexingInfo indexes = {withoutFields, shipped};
  struct Case {
    const char* orderBy;
    bool found;
  };
  const Case cases[] = {
      {"created_time(desc)", true},  // no conversion asked: any matches
      {"created_time(desc;ToTimeStamp)", true},
      {"created_time(ToTimeStamp)", true},
      {"created_time(asc)", false},
      {"created_time(desc;Other)", false},
      {"created_time(desc),id", false},  // two fields against one
      {"created_time", false},           // ascending
      {"", false},                       // an index without fields never matches
  };
  for (const Case& c : cases) {
    // Compares pointers: the very object from the list must come back, not an equal copy.
    EXPECT_EQ(FindIndex(indexes, c.orderBy), c.found ? shipped : nullptr) << c.orderBy;
  }
}

TEST(IndexingUtilsTest, ConvertsDateTimesIntoSortableKeys) {
  EXPECT_EQ(ToTimeStamp("2017-05-12T10:20:30.123Z", true), "2017-05-12T10-20-30.123Z");
  // Each digit d becomes 9 - d: 2017 gives 7982, 05 gives 94 and .123 gives .876, while the
  // separators and the letters stay.
  EXPECT_EQ(ToTimeStamp("2017-05-12T10:20:30.123Z", false), "7982-94-87T89-79-69.876Z");
  // Other offsets are keyed in UTC.
  EXPECT_EQ(ToTimeStamp("2017-05-12T12:20:30.123+02:00", true), "2017-05-12T10-20-30.123Z");
  // Milliseconds count: descending keys put the later instant first.
  EXPECT_LT(ToTimeStamp("2017-05-12T10:20:30.124Z", false), ToTimeStamp("2017-05-12T10:20:30.123Z", false));
  EXPECT_LT(ToTimeStamp("2017-05-12T10:20:30.123Z", true), ToTimeStamp("2017-05-12T10:20:30.124Z", true));
  // A text that is no date-time is keyed as the epoch.
  EXPECT_EQ(ToTimeStamp("yesterday", true), "1970-01-01T00-00-00.000Z");
  // Both sides come from ToTimeStamp, so this checks the fallback and not the digits, which are
  // 8029-98-98T99-99-99.999Z.
  EXPECT_EQ(ToTimeStamp("", false), ToTimeStamp("1970-01-01T00:00:00.000Z", false));
}

// The three indexes cover a converted key followed by the id, a unique one without the id, and a
// field with no conversion, where only 1234 remains.
TEST(IndexingUtilsTest, MakesOneEntryPathPerIndex) {
  SchemeItem item;
  item.Indexes = std::make_shared<IndexingInfo>(
      IndexingInfo{ShippedIndex(), MakeIndex("ix__unique", true, {{"created_time", true, "ToTimeStamp"}}),
                   MakeIndex("ix__plain", false, {{"title", true, ""}})});
  Json::Value post(Json::objectValue);
  post["created_time"] = "2017-05-12T10:20:30.123Z";
  post["title"] = "ignored: no conversion";
  const auto paths = MakeIndexItemPaths("social-fb/posts/1234", item, post);
  ASSERT_NE(paths, nullptr);
  const std::vector<std::string> expected = {
      "social-fb/ix__posts__created_time/7982-94-87T89-79-69.876Z1234",
      "social-fb/ix__unique/2017-05-12T10-20-30.123Z",
      "social-fb/ix__plain/1234",
  };
  EXPECT_EQ(*paths, expected);
}

TEST(IndexingUtilsTest, NoIndexesGiveNoList) {
  SchemeItem item;
  // A null pointer and an empty list of indexes both return before the path or the object is
  // looked at.
  EXPECT_EQ(MakeIndexItemPaths("social-fb/posts/1", item, Json::Value()), nullptr);
  item.Indexes = std::make_shared<IndexingInfo>();
  EXPECT_EQ(MakeIndexItemPaths("social-fb/posts/1", item, Json::Value()), nullptr);
}

TEST(IndexingUtilsTest, AbsentOrOddMembersKeyAsEmptyText) {
  SchemeItem item;
  item.Indexes = std::make_shared<IndexingInfo>(IndexingInfo{ShippedIndex()});
  Json::Value post(Json::objectValue);
  // An array has no text form, so MemberText gives an empty text and the key falls back to the
  // epoch.
  post["created_time"] = Json::Value(Json::arrayValue);
  const std::string epoch = ToTimeStamp("", false);
  // The parent "posts" has no slash of its own, so it is replaced whole and the entry path starts
  // with the index folder.
  EXPECT_EQ(*MakeIndexItemPaths("posts/7", item, post),
            std::vector<std::string>{"ix__posts__created_time/" + epoch + "7"});
  // A JSON string in place of the object leaves MemberText at its first check and ends in the same
  // path.
  EXPECT_EQ(*MakeIndexItemPaths("posts/7", item, Json::Value("not an object")),
            std::vector<std::string>{"ix__posts__created_time/" + epoch + "7"});
}

TEST(IndexingUtilsTest, ReplacesTheLastSegment) {
  EXPECT_EQ(ReplaceLastSegment("social-fb/posts", "ix"), "social-fb/ix");
  EXPECT_EQ(ReplaceLastSegment("posts", "ix"), "ix");
}

}  // namespace
}  // namespace ArchiveServer
