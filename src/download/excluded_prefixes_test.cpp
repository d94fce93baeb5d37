/*
 * Checks the order and filtering of the prefix list on small JSON texts, then on the scheme the
 * program itself loads, so the second test depends on that scheme's content.
 */
#include "download/excluded_prefixes.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <sstream>

#include "archive/scheme_storage.h"

namespace ArchiveServer {
namespace {

// A text that does not parse is reported here, but the case still goes on with the value.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  std::istringstream stream(text);
  EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), stream, &value, nullptr)) << text;
  return value;
}

TEST(ExcludedPrefixesTest, ReadsTheArrayLongestFirst) {
  struct Case {
    const char* scheme;
    ExcludedPrefixes expected;
  };
  // In the last case 7 is skipped and the 12-character prefix moves ahead of the 2-character one.
  const Case cases[] = {
      {R"({})", {}},
      {R"({"excluded_prefixes":"a/"})", {}},
      {R"({"excluded_prefixes":{"x":"a/"}})", {}},
      {R"({"excluded_prefixes":[]})", {}},
      {R"({"excluded_prefixes":["a/","a/b/"]})", {"a/b/", "a/"}},
      {R"({"excluded_prefixes":["a/",7,"root/static/"]})", {"root/static/", "a/"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(*ReadExcludedPrefixes(Parse(c.scheme)), c.expected) << c.scheme;
  }
}

TEST(ExcludedPrefixesTest, TheProgramsDownloadSchemeStripsItsStaticRoot) {
  EXPECT_EQ(*ReadExcludedPrefixes(LoadDownloadScheme()), ExcludedPrefixes{"root/static/"});
}

}  // namespace
}  // namespace ArchiveServer
