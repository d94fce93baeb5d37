/*
 * Tests the naming functions alone and then together, with a fake archive that serves item JSON
 * from a map. Most checks are rows of a table run by one loop, and the trace or message names the
 * failing row. Rows that expect an error are checked in the catch block, while a check after the
 * call fails them if nothing was thrown. The fake also records the read requests, so the tests can
 * check how items were asked for and not just the resulting name.
 */
#include "download/path_naming_rules.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <optional>

#include "download/fake_read_archiver_test_util.h"
#include "http/escape_item_id.h"

namespace ArchiveServer {
namespace {

// Uses EXPECT_TRUE because the ASSERT macros need a function that returns void. Bad JSON therefore
// fails the test, but the function still returns a value.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, nullptr)) << text;
  return value;
}

TEST(PathNamingRulesTest, ParsesRuleTexts) {
  using I = RuleInstruction;
  struct Case {
    std::string text;
    std::vector<RuleInstruction> expected;
    const char* error;  // the error text, or null
  };
  // Empty instructions add nothing, so "," gives an empty list without an error. In "idx,kind" the
  // keyword "id" matches, and the "x" after it is not a comma. "name" starts with no keyword, and
  // "const:a,b" fails on "b" because the constant ended at the comma.
  const Case cases[] = {
      {"field:name", {{I::kField, "name"}}, nullptr},
      {"id,const:.jpg", {{I::kId, ""}, {I::kConst, ".jpg"}}, nullptr},
      {"id,kind", {{I::kId, ""}, {I::kKind, ""}}, nullptr},
      {"field:displayName,const:.vcf", {{I::kField, "displayName"}, {I::kConst, ".vcf"}}, nullptr},
      {"id,,kind", {{I::kId, ""}, {I::kKind, ""}}, nullptr},
      {"id,", {{I::kId, ""}}, nullptr},
      {",", {}, nullptr},
      {"const:a:b", {{I::kConst, "a:b"}}, nullptr},
      {"", {}, "rule can not be empty"},
      {"name", {}, "comma expected in rule"},
      {"idx,kind", {}, "comma expected in rule"},
      {"const:a,b", {}, "comma expected in rule"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      EXPECT_EQ(ParseRuleInstructions(c.text), c.expected);
      // Reached when nothing was thrown, so a row that expects an error fails here.
      EXPECT_EQ(c.error, nullptr);
    } catch (const Common::Error& error) {
      // Stops the test on an unexpected error, before the null text is used in the comparison
      // below.
      ASSERT_NE(c.error, nullptr) << Common::ConvertToUtf8(error.Describe());
      EXPECT_EQ(error.GetCode(), 0x2A00015u);
      EXPECT_EQ(Common::ConvertToUtf8(error.Describe()), c.error);
    }
  }
}

TEST(PathNamingRulesTest, SplitsAndRejoinsPaths) {
  // Three slashes give four parts, two of them empty.
  EXPECT_EQ(SplitPath("a//b/"), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(SplitPath(""), (std::vector<std::string>{""}));
  const ExcludedPrefixes prefixes = {"root/static/"};
  EXPECT_EQ(StripExcludedPrefix(SplitPath("root/static/x/y"), prefixes), "x/y");
  // Shares the letters of the prefix but not its final "/", so nothing is cut.
  EXPECT_EQ(StripExcludedPrefix(SplitPath("root/staticx/y"), prefixes), "root/staticx/y");
  // Joining leaves out the empty parts, so the outer slashes go although no prefix matches.
  EXPECT_EQ(StripExcludedPrefix(SplitPath("/a//b/"), prefixes), "a/b");
}

// Entry names of blobs: rules applied to components, prefixes cut, values
// made safe.
TEST(PathNamingRulesTest, NamesEntriesFromItemJson) {
  struct Rule {
    std::int32_t level;
    std::string rule;
    std::string itemPath;
  };
  struct Case {
    const char* what;
    std::string zipPath;
    std::vector<Rule> rules;
    std::string expected;  // ignored when an error is expected
    // 0 means that a name is expected and no error.
    std::uint32_t error = 0;
  };
  // Taken from the function the code itself uses, so these rows do not depend on how an id is
  // escaped.
  const std::string escapedId = Http::EscapeItemId("P1");
  const std::string escapedOddId = Http::EscapeItemId("a/b");
  // Some rows need a closer look. "a/b/" splits into three parts, so level 3 exists and is empty.
  // The empty rule has level 9 on a path of two parts and still raises nothing, as it is skipped
  // before its level is checked. In the climbing value both "/" after the dots and the one after
  // "etc" become "_", so "../../etc/passwd" stays one component. The value made of controls is
  // empty after filtering, which leaves "1" in place.
  const Case cases[] = {
      {"contact", "contacts/12345", {{2, "field:displayName,const:.vcf", "c/ann"}}, "contacts/Ann.vcf"},
      {"video", "photos/x", {{2, "id,kind", "p/video"}}, "photos/" + escapedId + ".mp4"},
      {"photo", "photos/x", {{2, "id,kind", "p/photo"}}, "photos/" + escapedId + ".jpg"},
      {"no kind", "photos/x", {{2, "id,kind", "p/plain"}}, "photos/" + escapedId + ".jpg"},
      {"kind as text", "photos/x", {{2, "id,kind", "p/textkind"}}, "photos/" + escapedId + ".jpg"},
      {"id needing escape", "photos/x", {{2, "id", "p/oddid"}}, "photos/" + escapedOddId},
      {"level beyond the path", "a/b", {{3, "const:x", ""}}, "", 0x2A0004C},
      {"level on an empty last part", "a/b/", {{3, "const:x", ""}}, "a/b/x"},
      {"empty field leaves the part", "a/b", {{2, "field:missing", "c/ann"}}, "a/b"},
      {"item not in the slice", "a/b", {{1, "field:displayName", "nowhere"}}, "a/b"},
      {"array field", "a/b", {{2, "field:list", "c/odd"}}, "a/b"},
      {"object field", "a/b", {{2, "field:map", "c/odd"}}, "a/b"},
      {"number field", "a/b", {{2, "field:number", "c/odd"}}, "a/42"},
      {"empty rule skipped", "a/b", {{9, "", ""}, {1, "const:z", ""}}, "z/b"},
      {"later rule wins", "a/b", {{2, "const:1", ""}, {2, "const:2", ""}}, "a/2"},
      {"bad rule", "a/b", {{1, "name", ""}}, "", 0x2A00015},
      {"excluded prefix", "root/static/S/D", {{4, "field:name", "w/d"}}, "S/docs"},
      {"doubled slashes", "/a//b", {}, "a/b"},
      {"climbing value",
       "contacts/1",
       {{2, "field:displayName,const:.vcf", "c/evil"}},
       "contacts/.._.._etc_passwd.vcf"},
      {"absolute value", "contacts/1", {{2, "field:displayName", "c/abs"}}, "contacts/_abs"},
      {"dot-dot value", "contacts/1", {{2, "field:displayName", "c/dots"}}, "contacts/_"},
      {"dot value", "contacts/1", {{2, "field:displayName", "c/dot"}}, "contacts/_"},
      {"backslashes and controls", "contacts/1", {{2, "field:displayName", "c/controls"}}, "contacts/a_b_c"},
      {"only controls leave the part", "contacts/1", {{2, "field:displayName", "c/onlycontrols"}}, "contacts/1"},
  };
  Testing::FakeReadArchiver archiver;
  // There is no entry for "nowhere", the path used by the row for an item that is not in the
  // slice.
  archiver.items = {
      {"c/ann", Parse(R"({"displayName":"Ann"})")},
      {"p/video", Parse(R"({"id":"P1","kind":2})")},
      {"p/photo", Parse(R"({"id":"P1","kind":1})")},
      {"p/plain", Parse(R"({"id":"P1"})")},
      {"p/textkind", Parse(R"({"id":"P1","kind":"2"})")},
      {"p/oddid", Parse(R"({"id":"a/b"})")},
      {"c/odd", Parse(R"({"list":["x"],"map":{"k":"v"},"number":42})")},
      {"w/d", Parse(R"({"name":"docs"})")},
      {"c/evil", Parse(R"({"displayName":"../../etc/passwd"})")},
      {"c/abs", Parse(R"({"displayName":"/abs"})")},
      {"c/dots", Parse(R"({"displayName":".."})")},
      {"c/dot", Parse(R"({"displayName":"."})")},
      {"c/controls", Parse(R"({"displayName":"a\\b\u0001/c\u007f"})")},
      {"c/onlycontrols", Parse(R"({"displayName":"\u0002\u001f"})")},
  };
  const ExcludedPrefixes prefixes = {"root/static/"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each row, because the call takes the list by reference and may cut it.
    NamingRuleObject rules;
    for (const Rule& rule : c.rules) rules.rules.push_back({rule.level, rule.rule, rule.itemPath});
    archiver.requests.clear();
    try {
      EXPECT_EQ(ApplyPathNamingRules(archiver, 7, false, rules, c.zipPath, prefixes), c.expected);
      EXPECT_EQ(c.error, 0u);
    } catch (const Common::Error& error) {
      // An unexpected error fails here too, as the row's code is then 0.
      EXPECT_EQ(error.GetCode(), c.error) << Common::ConvertToUtf8(error.Describe());
    }
    // The call passes showDeleted as false, yet the reads must ask for deleted items. Rows that
    // have only constants make no request and pass this loop without a check.
    for (const auto& request : archiver.requests) {
      EXPECT_EQ(request.kind, kItemsReaderSingle);
      EXPECT_EQ(request.slice, 7u);
      EXPECT_TRUE(request.showDeleted);
    }
  }
}

TEST(PathNamingRulesTest, TheDeferredCutFollowsTheNaming) {
  struct Case {
    std::int32_t mark;
    bool hasMark;
    std::size_t left;
  };
  // The mark is the number of rules to keep: 2 of 4 stay, 5 is more than there are and keeps all
  // 4, and 0 empties the list. In the last row the mark of 1 has no effect because hasMark is
  // false.
  const Case cases[] = {{2, true, 2}, {5, true, 4}, {0, true, 0}, {1, false, 4}};
  Testing::FakeReadArchiver archiver;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mark);
    NamingRuleObject rules;
    // Gives every level its own text, so the resulting name shows which rules were applied.
    for (int level = 1; level <= 4; ++level) rules.rules.push_back({level, "const:r" + std::to_string(level), ""});
    rules.deferredMark = c.mark;
    rules.hasDeferredMark = c.hasMark;
    // Every rule applies before the cut.
    EXPECT_EQ(ApplyPathNamingRules(archiver, 1, false, rules, "a/b/c/d", {}), "r1/r2/r3/r4");
    EXPECT_EQ(rules.rules.size(), c.left);
    EXPECT_FALSE(rules.hasDeferredMark);
  }
}

TEST(PathNamingRulesTest, EntryNamesCannotLeaveTheirFolder) {
  const std::string e = "\xC3\xA9";  // é, two bytes
  std::string longName;
  // 300 parts of 255 bytes and 299 slashes make 76799 bytes, more than the 65535 that a 16-bit
  // length can hold.
  for (int i = 0; i < 300; ++i) longName += (i ? "/" : "") + std::string(255, 'n');
  struct Case {
    std::string name;
    std::string expected;
  };
  // Backslashes are replaced before the path is split, so "..\..\x" is one component and its dots
  // stay. The row with a 0 byte passes its length, as the text would otherwise end at that byte.
  // The literal with \xFF is written in two pieces because the "b" after it would be read as
  // another hex digit.
  const Case cases[] = {
      {"mobile/photos/Beach.jpg", "mobile/photos/Beach.jpg"},
      {e + "t" + e + "/\xE6\x97\xA5\xE6\x9C\xAC.txt", e + "t" + e + "/\xE6\x97\xA5\xE6\x9C\xAC.txt"},
      {"../../etc/passwd", "_/_/etc/passwd"},
      {"/abs", "abs"},
      {"a/./b//c/", "a/b/c"},
      {"..\\..\\x", ".._.._x"},
      {std::string("a\0b\x1f\x7f", 5), "ab"},
      {"a\xFF"
       "b/\xC3",
       "a\xEF\xBF\xBD"
       "b/\xEF\xBF\xBD"},
      {"", "_"},
      {"/./", "_"},
      {std::string(300, 'x'), std::string(255, 'x')},
      {"d/" +
           [&] {
             std::string s;
             for (int i = 0; i < 150; ++i) s += e;
             return s;
           }(),
       "d/" +
           [&] {
             // 150 two-byte characters are 300 bytes. Byte 255 falls inside the 128th, so 127 of
             // them stay, 254 bytes. The "d/" in front does not count, as this limit is per
             // component.
             std::string s;
             for (int i = 0; i < 127; ++i) s += e;
             return s;
           }()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SanitizeEntryName(c.name), c.expected) << c.name.substr(0, 40);
  }
  const std::string capped = SanitizeEntryName(longName);
  // One less than the largest 16-bit length, which leaves room for the "/" of a folder.
  EXPECT_LE(capped.size(), 0xFFFEu);
  // The long name has nothing to replace, so the result must be its unchanged beginning.
  EXPECT_EQ(capped, longName.substr(0, capped.size()));
  // A name that ends in "/" stands for a folder in a ZIP file.
  EXPECT_NE(capped.back(), '/');
}

}  // namespace
}  // namespace ArchiveServer
