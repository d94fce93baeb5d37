/*
 * Checks which keys are accepted and that conversion keeps zero units, so that the checked form
 * refuses them with the invalid-data code.
 */
#include "archive/item_key.h"

#include <gtest/gtest.h>

#include "archive/archive_errors.h"

namespace ArchiveServer {
namespace {

TEST(ItemKeyTest, OnlyKeysNamingOnePlaceInTheTreeAreValid) {
  // Dots are refused only as a whole segment, so "..b" and "c." pass.
  for (const char* key : {"a", "a/b", "photos/P1/assets/X1", ".version", "a/..b/c.", "~x"}) {
    EXPECT_TRUE(IsValidItemKey(key)) << key;
  }
  for (std::string_view key : {"", "/", "a/", "/a", "a//b", ".", "..", "a/.", "a/../b", "../a"}) {
    EXPECT_FALSE(IsValidItemKey(key)) << key;
  }
  // The explicit length keeps the zero, where a plain literal would end at "a".
  EXPECT_FALSE(IsValidItemKey(std::string_view("a\0b", 3)));
}

TEST(ItemKeyTest, PathsConvertToUtf8AndKeepZeroUnits) {
  EXPECT_EQ(ToItemKey(u"caf\u00e9/x"), "caf\xc3\xa9/x");
  EXPECT_EQ(ToKeyBytes(Common::UString(u"a\0b", 3)), std::string("a\0b", 3));
  try {
    ToItemKey(Common::UString(u"a\0b", 3));
    FAIL() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kErrorInvalidData);
  }
}

}  // namespace
}  // namespace ArchiveServer
