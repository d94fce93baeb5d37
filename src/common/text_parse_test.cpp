/*
 * Pins down which texts the parsers accept and what they leave in the result. A table drives the
 * narrow and UTF-16 unsigned forms through the same cases, a second test covers what remains in
 * the result after a failure, and a third compares the signed form with strtoll's behaviour.
 */
#include "common/text_parse.h"

#include <gtest/gtest.h>

#include <string>

#include "common/utf8.h"

namespace Common {
namespace {

TEST(ParseUInt64Test, DecimalModeWithHexadecimalSwitches) {
  struct Case {
    const char* text;
    unsigned base;
    bool ok;
    std::uint64_t value;  // checked when ok
  };
  // Values worth checking by hand: "777" in base 8 is 7*64 + 7*8 + 7 = 511, and "zz" in base 36 is
  // 35*36 + 35 = 1295. The two largest values are the 64-bit limit, written once in decimal and
  // once in hexadecimal.
  const Case cases[] = {
      {"42", 10, true, 42},
      {" 1Fh ", 10, true, 31},
      {"ffh", 10, true, 255},
      {"0x1f", 10, true, 31},
      {"00x1F", 10, true, 31},
      {"18446744073709551615", 10, true, 18446744073709551615ULL},
      {"FFFFFFFFFFFFFFFFh", 10, true, 18446744073709551615ULL},
      {"h", 10, false, 0},  // the first character is never taken as the suffix
      {"0x", 10, false, 0},
      {"0x1fh", 10, false, 0},
      {"1x2", 10, false, 0},
      {"x1", 10, false, 0},
      {"0x0x1", 10, false, 0},
      {"1 2", 10, false, 0},
      {"1h2", 10, false, 0},
      {"-1", 10, false, 0},
      {"12a", 10, false, 0},
      {"18446744073709551616", 10, false, 0},
      {"", 10, false, 0},
      {"   ", 10, false, 0},
      {"1f", 16, true, 31},
      {"1fh", 16, false, 0},  // the switches belong to base 10 only
      {"777", 8, true, 511},
      {"8", 8, false, 0},
      {"zz", 36, true, 1295},
  };
  for (const auto& c : cases) {
    std::uint64_t value = 7;
    EXPECT_EQ(ParseUInt64(value, c.text, c.base), c.ok) << '"' << c.text << '"';
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
    // The UTF-16 form follows the same rules.
    std::uint64_t wide = 7;
    EXPECT_EQ(ParseUInt64(wide, AsciiToWide(c.text).c_str(), c.base), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(wide, c.value) << c.text;
    }
  }
}

TEST(ParseUInt64Test, EmptyTextLeavesResultAndOverflowKeepsLastProduct) {
  std::uint64_t value = 7;
  EXPECT_FALSE(ParseUInt64(value, "", 10));
  // The 7 survives because empty base 10 text is refused before the result is cleared.
  EXPECT_EQ(value, 7u);
  EXPECT_FALSE(ParseUInt64(value, "18446744073709551616", 10));
  // The first 19 digits times 10; the final 6 would pass the limit and is not added.
  EXPECT_EQ(value, 18446744073709551610ULL);
}

TEST(ParseInt64Test, ReadsLikeStrtoll) {
  struct Case {
    const char* text;
    std::int64_t value;
  };
  const Case cases[] = {{"  -12abc", -12}, {"+7", 7}, {"abc", 0}, {"99999999999999999999", INT64_MAX}, {nullptr, 0}};
  for (const auto& c : cases) {
    // Starting from 5 shows that "abc" and null really store 0 rather than leaving the value
    // untouched.
    std::int64_t value = 5;
    ParseInt64(c.text, value);
    EXPECT_EQ(value, c.value) << (c.text ? c.text : "null");
  }
}

}  // namespace
}  // namespace Common
