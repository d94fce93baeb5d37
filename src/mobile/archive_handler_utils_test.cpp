/*
 * Runs one table of names through the id, new-name and folder checks, so that each row shows where
 * the three agree and where they part.
 */
#include "mobile/archive_handler_utils.h"

#include <gtest/gtest.h>

#include <string>

namespace Http {
namespace {

TEST(ArchiveNameCheckTest, OnlyUtf8PathComponentsPassAndNewNamesAreReachedAsTheyStand) {
  struct Case {
    std::string name;
    bool id;
    bool newName;
  };
  // The embedded NUL needs the explicit length 3, as a plain literal would end at "a". The \x01
  // and the "b" after it are separate literals because b is a hex digit and would be read into the
  // escape.
  const Case cases[] = {
      {"t1", true, true},
      {"My Phone-2", true, true},
      {"my.archive", true, false},
      {"a..b", true, false},
      {".abc", true, false},
      {"", false, false},
      {".", false, false},
      {"..", false, false},
      {"a/b", false, false},
      {"/", false, false},
      {"a\\b", false, false},
      {std::string("a\0b", 3), false, false},
      {"a\x01"
       "b",
       false, false},
      {"a\nb", false, false},
      {"a\x7F", false, false},
      // Names are UTF-8 text.
      {"\xC3\xA4pfel", true, true},
      {"\xE6\x97\xA5\xE6\x9C\xAC", true, true},
      {"\xF0\x9F\x8D\x8E", true, true},
      {"\xE4pfel", false, false},          // Latin-1
      {"\xC3", false, false},              // cut short
      {"\xC0\xAF", false, false},          // overlong "/"
      {"\xED\xA0\x80", false, false},      // an encoded surrogate
      {"\xF4\x90\x80\x80", false, false},  // above U+10FFFF
      // A new name is reached by a path as it stands.
      {"50%off", true, true},
      {"100%", true, true},
      {"caf%C3%A9", true, false},
      {"a%2fb", true, false},
      {"a?b", true, false},
      {"a#b", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidArchiveId(c.name), c.id) << c.name;
    EXPECT_EQ(IsValidNewArchiveName(c.name), c.newName) << c.name;
    // The folder result needs no column of its own: it equals the id result except for the empty
    // name, which is refused as an id but stands for the location's root as a folder.
    EXPECT_EQ(IsValidArchiveFolder(c.name), c.name.empty() || c.id) << c.name;
  }
}

}  // namespace
}  // namespace Http
