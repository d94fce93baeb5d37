#include "mobile/archive_handler_utils.h"

#include <gtest/gtest.h>

#include <string>

namespace Http {
namespace {

TEST(ArchiveNameCheckTest, OnlySinglePathComponentsPassAndNewNamesCarryNoDot) {
  struct Case {
    std::string name;
    bool id;
    bool newName;
  };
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
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidArchiveId(c.name), c.id) << c.name;
    EXPECT_EQ(IsValidNewArchiveName(c.name), c.newName) << c.name;
    EXPECT_EQ(IsValidArchiveFolder(c.name), c.name.empty() || c.id) << c.name;
  }
}

}  // namespace
}  // namespace Http
