#include "common/code_page.h"

#include <gtest/gtest.h>
#include <unicode/ucnv.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace Common {
namespace {

std::string Bytes(const std::unique_ptr<char[]>& array) { return array ? std::string(array.get()) : "<null>"; }

// Name bytes that no usual locale code page decodes (0xFF is invalid in UTF-8
// and in ASCII; Latin-1 decodes it) come back unchanged, whatever the locale.
TEST(CodePageTest, LocaleRoundTripKeepsEveryByte) {
  const char* names[] = {"plain.txt", "caf\xE9", "\xFF\xFE a\x80", ""};
  for (const char* name : names) {
    auto wide = LocaleToUnicode(name);
    ASSERT_NE(wide, nullptr) << name;
    EXPECT_EQ(Bytes(UnicodeToLocale(wide.get())), name);
    EXPECT_EQ(LocaleToUnicodeString(name), UString(wide.get()));
  }
  EXPECT_EQ(LocaleToUnicode(nullptr), nullptr);
  EXPECT_EQ(UnicodeToLocale(nullptr), nullptr);
}

// Runs `body` in a fresh process, where the locale converter is not open yet.
// ICU as built here always takes UTF-8 as the default code page.
void RunInFreshProcess(void (*body)()) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (std::strcmp(ucnv_getDefaultName(), "UTF-8") != 0) std::_Exit(2);
        body();
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(CodePageTest, Utf8LocaleMapsUndecodableBytesToPrivateUnits) {
  RunInFreshProcess([] {
    // Before the converter opens, ASCII and mapped units take the fast path.
    EXPECT_EQ(Bytes(UnicodeToLocale(u"a\uF8E9")), "a\xE9");
    auto wide = LocaleToUnicode(
        "n\xE9"
        "e\xC3\xA9");
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(UString(wide.get()), u"n\uF8E9e\u00E9");
    EXPECT_EQ(Bytes(UnicodeToLocale(wide.get())),
              "n\xE9"
              "e\xC3\xA9");
    // A byte below 0x80 inside a malformed sequence keeps its value.
    wide = LocaleToUnicode(
        "\xE2\x82"
        "A");
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(UString(wide.get()), u"\uF8E2\uF882A");
    // An unpaired surrogate cannot be encoded.
    const UString lone{u'x', 0xD800};
    EXPECT_EQ(UnicodeToLocale(lone.c_str()), nullptr);
  });
}

TEST(CodePageTest, OemCodePage) {
  UString out = u"stale";
  EXPECT_TRUE(ConvertFromOemCodePage(out, "caf\x82\x9B", 5));
  EXPECT_EQ(out, u"caf\u00E9\u00F8");
  EXPECT_TRUE(ConvertFromOemCodePage(out, "ab\0cd", 5));
  EXPECT_EQ(out, u"ab");
  EXPECT_TRUE(ConvertFromOemCodePage(out, "abc", 2));
  EXPECT_EQ(out, u"ab");
  EXPECT_TRUE(ConvertFromOemCodePage(out, "", 0));
  EXPECT_EQ(out, u"");
}

TEST(CodePageTest, CaseMapping) {
  struct Case {
    UString text, upper, lower;
  };
  const Case cases[] = {
      {u"Stra\u00DFe", u"STRASSE", u"stra\u00DFe"},  // the upper form is longer
      {u"\u00C0b\u0130", u"\u00C0B\u0130", u"\u00E0bi\u0307"},
      {u"", u"", u""},
  };
  for (const auto& c : cases) {
    UString upper = c.text, lower = c.text;
    EXPECT_TRUE(ToUpperInPlace(upper));
    EXPECT_EQ(upper, c.upper);
    EXPECT_TRUE(ToLowerInPlace(lower));
    EXPECT_EQ(lower, c.lower);
  }
}

}  // namespace
}  // namespace Common
