/*
 * Checks the text conversions in both directions, the widening helpers, numbers written as text
 * and the reading of environment variables. The two conversion tests run tables of byte and unit
 * sequences, then try lengths that cut a sequence or run past a 0. Malformed input is checked for
 * its output as well as its verdict, because decoding goes on after an error.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/environment.h"
#include "common/error.h"
#include "common/value_text.h"

namespace Common {
namespace {

TEST(Utf8Test, DecodingTable) {
  struct Case {
    std::string bytes;
    UString units;
    bool valid;
  };
  // Overlong rows expect the decoded value, not U+FFFD: E0 81 81 gives 1 << 6 | 1 = 0x41. F8
  // starts no accepted sequence and the four bytes after it are stray continuations, hence five
  // replacements.
  const Case cases[] = {
      {"\xC3\xA9", u"\u00E9", true},
      {"\xC1\xA9", u"i", false},                   // overlong two-byte form
      {"\xE0\x81\x81", UString(1, 0x41), false},   // overlong three-byte form
      {"\xED\xA0\x80", UString(1, 0xD800), true},  // surrogates pass as they come
      {"\xF0\x9F\x98\x80", UString{0xD83D, 0xDE00}, true},
      {"\xF0\x80\x81\x81", UString(1, 0x41), false},    // overlong four-byte form
      {"\xF4\x90\x80\x80", UString(1, 0xFFFD), false},  // above U+10FFFF, four bytes used
      {"\x80", UString(1, 0xFFFD), false},
      {"\xC3"
       "A",
       UString{0xFFFD, u'A'}, false},                // malformed continuation: lead byte only
      {"\xE2\x82", UString{0xFFFD, 0xFFFD}, false},  // truncated at the end
      {"\xF8\x88\x80\x80\x80", UString(5, 0xFFFD), false},
      {"", u"", true},
  };
  for (const auto& c : cases) {
    // The old content must vanish even for the empty row, which shows that the output is cleared
    // first.
    UString out = u"stale";
    EXPECT_EQ(TryConvertFromUtf8(out, c.bytes.data(), static_cast<std::ptrdiff_t>(c.bytes.size())), c.valid) << c.bytes;
    EXPECT_EQ(out, c.units) << c.bytes;
  }
}

TEST(Utf8Test, DecodingStopsAtLengthOrZeroByte) {
  UString out;
  // The length of 5 reaches past the 0 byte, which ends the text first.
  EXPECT_TRUE(TryConvertFromUtf8(out, "ab\0cd", 5));
  EXPECT_EQ(out, u"ab");
  EXPECT_TRUE(TryConvertFromUtf8(out, "abcd", 3));
  EXPECT_EQ(out, u"abc");
  // A sequence cut by the length is malformed.
  EXPECT_FALSE(TryConvertFromUtf8(out, "\xC3\xA9", 1));
  // The lead byte's continuation lies beyond the given length, so it's replaced although A9
  // follows in memory.
  EXPECT_EQ(out, UString(1, 0xFFFD));
  EXPECT_TRUE(TryConvertFromUtf8(out, "xyz", -1));
  EXPECT_EQ(out, u"xyz");
}

TEST(Utf8Test, EncodingTable) {
  struct Case {
    UString units;
    std::string bytes;
  };
  const Case cases[] = {
      {u"A\u00E9\u20AC", "A\xC3\xA9\xE2\x82\xAC"},
      {UString{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {UString{u'a', 0xD800}, "a\xED\xA0\x80"},  // lone high surrogate at the end
      {UString{0xDC00, u'b'},
       "\xED\xB0\x80"
       "b"},  // lone low surrogate
      {UString{0xD800, u'c'},
       "\xED\xA0\x80"
       "c"},
  };
  for (const auto& c : cases) {
    std::string out = "stale";
    EXPECT_TRUE(TryConvertToUtf8(out, c.units.data(), static_cast<std::ptrdiff_t>(c.units.size())));
    EXPECT_EQ(out, c.bytes);
    // This path stops at a 0 unit instead of a length, so it matches the first only because no row
    // contains one.
    EXPECT_EQ(ConvertToUtf8(c.units), c.bytes);
  }
  // A pair split by the length: the high surrogate alone.
  const UString pair{0xD83D, 0xDE00};
  std::string out;
  EXPECT_TRUE(TryConvertToUtf8(out, pair.data(), 1));
  // 0xD83D splits into 0xD, 0x20 and 0x3D, giving ED A0 BD.
  EXPECT_EQ(out, "\xED\xA0\xBD");
  // The explicit count keeps the 0 and the 'c' in the string; without it the literal would end at
  // the 0 and the check would prove nothing.
  EXPECT_EQ(ConvertToUtf8(UString(u"ab\0c", 4)), "ab");
}

TEST(Utf8Test, ConvertFromUtf8ThrowsOnInvalidInput) {
  EXPECT_EQ(ConvertFromUtf8("\xC3\xA9t\xC3\xA9"), u"\u00E9t\u00E9");
  try {
    ConvertFromUtf8("ab\xFFz");
    FAIL() << "no error";
  } catch (const Error& error) {
    EXPECT_EQ(error.GetCode(), 0x00E60004u);
  }
}

TEST(Utf8Test, WideningAndNarrowing) {
  EXPECT_EQ(AsciiToWide("abc"), (UString{0x61, 0x62, 0x63}));
  EXPECT_EQ(AsciiToWide(static_cast<const char*>(nullptr)), u"");
  // The count of 4 puts a real 0 byte and a 'b' into the string, and both must be missing from the
  // result.
  EXPECT_EQ(AsciiToWide(std::string("a\xE9\0b", 4)), (UString{u'a', 0xE9}));
  EXPECT_EQ(WideToAscii(u"a\u01E9"), "a\xE9");

  EXPECT_EQ(AsciiToWideArray(nullptr), nullptr);
  auto empty = AsciiToWideArray("");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty[0], 0);
  auto wide = AsciiToWideArray("x\xFF");
  EXPECT_EQ(UString(wide.get()), UString({u'x', 0xFF}));

  EXPECT_EQ(WideToAsciiArray(nullptr), nullptr);
  // U+0141 keeps only its low byte 0x41, which reads as 'A'.
  auto narrow = WideToAsciiArray(u"k\u0141");
  EXPECT_STREQ(narrow.get(), "kA");
}

TEST(Utf8Test, ValuesToText) {
  EXPECT_EQ(DoubleToWide(1.5), u"1.5");
  EXPECT_EQ(DoubleToWide(1e20), u"1e+20");
  // The minimum is built by subtraction because 9223372036854775808 doesn't fit a signed 64-bit
  // literal.
  EXPECT_EQ(IntegerToWide(std::int64_t{-9223372036854775807LL - 1}), u"-9223372036854775808");
  EXPECT_EQ(IntegerToWide(std::int32_t{-42}), u"-42");
  EXPECT_EQ(IntegerToWide(std::int64_t{9223372036854775807LL}), u"9223372036854775807");
  EXPECT_EQ(IntegerToWide(std::int32_t{0}), u"0");
  EXPECT_EQ(UnsignedToWide(18446744073709551615ULL), u"18446744073709551615");
  EXPECT_EQ(UnsignedToWide(0), u"0");
  EXPECT_EQ(BoolToWide(true), u"1");
  EXPECT_EQ(BoolToWide(false), u"0");
}

TEST(Utf8Test, EnvironmentVariable) {
  // The name holds a non-ASCII letter, so this lookup succeeds only if the name is turned into
  // UTF-8 and the value back from it.
  setenv("VELTORA_TEST_ENV_\xC3\xA9", "v\xC3\xA9", 1);
  EXPECT_EQ(GetEnvironmentVariable(u"VELTORA_TEST_ENV_\u00E9"), u"v\u00E9");
  setenv("VELTORA_TEST_ENV_BAD", "ab\xFFz", 1);
  // A value that isn't valid UTF-8 reads as empty text, the same as an unset variable below.
  EXPECT_EQ(GetEnvironmentVariable(u"VELTORA_TEST_ENV_BAD"), u"");
  unsetenv("VELTORA_TEST_ENV_UNSET");
  EXPECT_EQ(GetEnvironmentVariable(u"VELTORA_TEST_ENV_UNSET"), u"");
  // The environment belongs to the whole process, so variables left here would be visible to later
  // tests.
  unsetenv("VELTORA_TEST_ENV_\xC3\xA9");
  unsetenv("VELTORA_TEST_ENV_BAD");
}

}  // namespace
}  // namespace Common
