/*
 * Checks placeholder substitution, digit output, trimming and version texts against fixed expected
 * strings. The digit tests share one buffer, prefilled with a marker so that units left untouched
 * can be told from written ones.
 */
#include "common/text_format.h"

#include <gtest/gtest.h>

#include "common/version_info.h"

namespace Common {
namespace {

TEST(FormatPlaceholdersTest, Table) {
  struct Case {
    std::string pattern;
    std::vector<std::string> arguments;
    std::string result;
  };
  // "{007}" needs eight arguments, because leading zeros are read as part of the number 7.
  const Case cases[] = {
      {"{0} and {1}", {"x"}, "x and {1}"},  // index 1 missing: substitution stops
      {"{1}, {0}", {"a", "b"}, "b, a"},
      {"{0}{0}", {"{0}"}, "{0}{0}"},  // inserted text is not expanded again
      {"{a} {} {12", {"x"}, "{a} {} {12"},
      {"{{0}}", {"x"}, "{x}"},
      {"{0x} {0}", {"y"}, "{0x} y"},
      {"{007}", {"a", "b", "c", "d", "e", "f", "g", "h"}, "h"},
      {"{99999999999999999999999} {0}", {"z"}, "{99999999999999999999999} {0}"},  // saturated index
      {"", {"x"}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatPlaceholders(c.pattern, c.arguments), c.result) << c.pattern;
  }
  EXPECT_EQ(FormatPlaceholders(UString(u"\u00E9{0}!{1}"), {u"\u20AC", u"2"}), u"\u00E9\u20AC!2");
  EXPECT_EQ(FormatWithArgument("'{0}'.", "err"), "'err'.");
  EXPECT_EQ(FormatWithTwoArguments("{1}-{0}", "a", "b"), "b-a");
}

TEST(FormatDecimalDigitsTest, FlagsChooseBlanksAndTerminator) {
  UChar buffer[12];
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  EXPECT_EQ(FormatDecimalDigits(buffer, 0, kDigitsTerminate), 1u);
  // Building the string from the pointer reads up to a 0 unit, so this also proves that the
  // terminator was written.
  EXPECT_EQ(UString(buffer), u"0");

  std::fill(std::begin(buffer), std::end(buffer), u'#');
  EXPECT_EQ(FormatDecimalDigits(buffer, 305, kDigitsPadWithBlanks), 10u);
  // Seven blanks and three digits make ten units; the explicit length of 11 takes in the marker
  // behind them.
  EXPECT_EQ(UString(buffer, 11), u"       305#");  // no terminator without flag 4

  EXPECT_EQ(FormatDecimalDigits(buffer, 4294967295u, kDigitsTerminate | kDigitsPadWithBlanks), 10u);
  EXPECT_EQ(UString(buffer), u"4294967295");
  // The smallest ten-digit number: the first divisor gives 1, and the nine zeros after it must be
  // written as digits.
  EXPECT_EQ(FormatDecimalDigits(buffer, 1000000000u, kDigitsTerminate), 10u);
  EXPECT_EQ(UString(buffer), u"1000000000");
}

TEST(TrimWhitespaceTest, OnlyAsciiWhitespaceIsRemoved) {
  EXPECT_EQ(TrimWhitespace(" \t\r\n a b \v\f"), "a b");
  EXPECT_EQ(TrimWhitespace("   "), "");
  EXPECT_EQ(TrimWhitespace(""), "");
  // The byte 0xA0 stays at both ends, while the ASCII blank after it is removed.
  EXPECT_EQ(TrimWhitespace("\xA0x\xA0 "), "\xA0x\xA0");
}

TEST(VersionInfoTest, TextAndWideText) {
  const VersionInfo version(1, 0, 0, 122);
  EXPECT_EQ(version.GetText(), "1.0.0.122");
  EXPECT_EQ(version.ToWideString(), u"1.0.0.122");
  // The largest 32-bit value must be printed as unsigned, not as -1.
  EXPECT_EQ(VersionInfo(4294967295u, 0, 1, 2).GetText(), "4294967295.0.1.2");
}

}  // namespace
}  // namespace Common
