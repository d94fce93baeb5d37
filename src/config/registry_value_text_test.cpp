/*
 * Checks the stored text forms in three tables: values that must survive encoding and decoding,
 * texts that the encoder would not write itself but the decoder accepts, and texts that must be
 * refused. Each table runs through one loop, so a new case needs only a new row.
 */
#include "config/registry_value_text.h"

#include <gtest/gtest.h>

#include "config/registry_errors.h"

namespace {

using Common::RegValueData;
using Common::UString;
using Common::Registry::DecodeRegValue;
using Common::Registry::EncodeRegValue;
using List = std::vector<UString>;
using Bytes = std::vector<std::uint8_t>;

TEST(RegistryValueText, EncodesEachKindAndReadsItBack) {
  // The two numbers are the largest of their widths, so a limit set one too low would fail here.
  // The byte rows cover a full Base64 group, a padded one and none at all.
  struct Case {
    RegValueData value;
    const char16_t* type;
    const char16_t* text;
  } cases[] = {
      {UString(u" padded "), u"TString", u"\" padded \""},
      {List{u"a", u"", u"c"}, u"TMultiString", u"\"a\n\nc\""},
      {std::uint32_t{4294967295u}, u"Tdword", u"\"4294967295\""},
      {std::uint64_t{18446744073709551615ull}, u"Tqword", u"\"18446744073709551615\""},
      {Bytes{'a', 'b', 'c'}, u"TBinaryValue", u"\"YWJj\""},
      {Bytes{'a', 'b'}, u"TBinaryValue", u"\"YWI=\""},
      {Bytes{}, u"TBinaryValue", u"\"\""},
  };
  for (const Case& c : cases) {
    UString type, text;
    EncodeRegValue(c.value, type, text);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(text, c.text);
    RegValueData back;
    ASSERT_TRUE(DecodeRegValue(type, text, back).IsSuccess());
    // Comparing the variants checks the alternative as well as the content, so a 32-bit number
    // read back as a 64-bit one would fail.
    EXPECT_EQ(back, c.value);
  }
}

TEST(RegistryValueText, DecodesStoredTexts) {
  // 4294967296 is the first number that does not fit 32 bits, which shows that Tqword has a limit
  // of its own. The last row shows that blanks and newlines within Base64 are skipped.
  struct Case {
    const char16_t* type;
    const char16_t* text;
    RegValueData value;
  } cases[] = {
      {u"TString", u"", UString()},                   // created and never set: no quotes
      {u"TString", u"plain", UString(u"plain")},      // read whole
      {u"TString", u"x\"a\"b\"y", UString(u"a\"b")},  // between the first and the last quote
      {u"TMultiString", u"\"\"", List{u""}},
      {u"TMultiString", u"\"a\nb\n\"", List{u"a", u"b"}},
      {u"Tdword", u"\"  42\"", std::uint32_t{42}},
      {u"Tqword", u"\"4294967296\"", std::uint64_t{4294967296ull}},
      {u"TBinaryValue", u"\"YW Jj\n\"", Bytes{'a', 'b', 'c'}},
  };
  for (const Case& c : cases) {
    RegValueData value;
    ASSERT_TRUE(DecodeRegValue(c.type, c.text, value).IsSuccess());
    EXPECT_EQ(value, c.value);
  }
}

TEST(RegistryValueText, BadDataLeavesTheValueUnchanged) {
  // The two large numbers lie one above their type's maximum. Blanks are allowed before the digits
  // but not after them, a minus sign is no digit, and Base64 without its padding is refused.
  struct Case {
    const char16_t* type;
    const char16_t* text;
    std::uint32_t code;
  } cases[] = {
      {u"Tdword", u"\"4294967296\"", Common::RegistryErrors::kValueReadFailed},
      {u"Tdword", u"\"42 \"", Common::RegistryErrors::kValueReadFailed},
      {u"Tdword", u"\"-1\"", Common::RegistryErrors::kValueReadFailed},
      {u"Tdword", u"\"\"", Common::RegistryErrors::kValueReadFailed},
      {u"Tqword", u"\"18446744073709551616\"", Common::RegistryErrors::kValueReadFailed},
      {u"TBinaryValue", u"\"YWJ\"", Common::RegistryErrors::kValueReadFailed},
      {u"TBinaryValue", u"\"YW*j\"", Common::RegistryErrors::kValueReadFailed},
      {u"TDWORD", u"\"1\"", Common::RegistryErrors::kValueTypeInvalid},
      {u"", u"\"1\"", Common::RegistryErrors::kValueTypeInvalid},
  };
  for (const Case& c : cases) {
    // Starts with a string, an alternative that none of the rows names, so any assignment on the
    // failure path would show.
    RegValueData value = UString(u"kept");
    EXPECT_EQ(DecodeRegValue(c.type, c.text, value).GetCode(), c.code);
    EXPECT_EQ(value, RegValueData(UString(u"kept")));
  }
}

}  // namespace
