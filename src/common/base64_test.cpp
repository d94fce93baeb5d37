/*
 * Checks Base64 coding in both directions through two helpers that own the buffers. Decode turns
 * the null result into an empty optional, and Encode cuts its text at the returned end. Fixed
 * texts cover encoding, a table covers strict and lenient decoding, and the last test sends every
 * byte value through UChar text and back.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/utf8.h"

namespace Common {
namespace {

std::optional<std::string> Decode(const std::string& text, const Base64DecodeTable& table, bool strict) {
  // At least 3 bytes per started group of 4: 5 characters give 6. The extra 3 also keep data()
  // non-null for an empty text, whose valid result would otherwise look like a failure.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  const std::uint8_t* end = DecodeBase64(out.data(), text.data(), text.data() + text.size(), table, strict);
  if (!end) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(end - out.data()));
}

UString Encode(const std::string& bytes, bool padding) {
  // Room for the padded form, 4 units for 1 byte; without padding the resize below cuts "M" to 2
  // units.
  UString out((bytes.size() + 2) / 3 * 4, u'#');
  const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes.data());
  UChar* end = EncodeBase64(out.data(), begin, begin + bytes.size(), kBase64Alphabet, padding);
  out.resize(static_cast<std::size_t>(end - out.data()));
  return out;
}

TEST(Base64Test, Encoding) {
  EXPECT_EQ(Encode("", true), u"");
  EXPECT_EQ(Encode("M", true), u"TQ==");
  EXPECT_EQ(Encode("M", false), u"TQ");
  EXPECT_EQ(Encode("Ma", true), u"TWE=");
  EXPECT_EQ(Encode("Ma", false), u"TWE");
  EXPECT_EQ(Encode("Man", true), u"TWFu");
  // These bytes split into 62, 63, 62, 63, the two values that differ between the standard and
  // URL-safe alphabets.
  EXPECT_EQ(Encode(std::string("\xFB\xFF\xBF", 3), true), u"+/+/");
}

TEST(Base64Test, DecodingTable) {
  struct Case {
    const char* text;
    bool strict;
    const char* result;  // null: invalid
  };
  const Case cases[] = {
      {"TWFu", true, "Man"},    {"TQ==", true, "M"},      {"TQ==", false, "M"},
      {"TQ=", true, nullptr},                          // second "=" missing
      {"TQ=", false, "M"},      {"TQ= =", true, "M"},  // blanks are skipped, also inside the padding
      {"TWE", false, "Ma"},     {"TWE", true, nullptr},   {"TWE=", true, "Ma"},
      {"TWE==", true, nullptr},  // only skip characters after the padding
      {"TQ==x", true, nullptr}, {"TQ== ", true, "M"},     {"T\r\nW F\tu", true, "Man"},
      {"T", false, nullptr},    {"T===", false, nullptr}, {"=", false, nullptr},
      {"", true, ""},           {"TW-u", true, nullptr},  {"TW\xC3\xA9", true, nullptr},  // codes of 128 and more
  };
  for (const auto& c : cases) {
    const auto decoded = Decode(c.text, kBase64DecodeTable, c.strict);
    if (c.result) {
      // An ASSERT, not an EXPECT, since the next line reads the optional and must not run when it
      // is empty.
      ASSERT_TRUE(decoded.has_value()) << c.text;
      EXPECT_EQ(*decoded, c.result) << c.text;
    } else {
      EXPECT_FALSE(decoded.has_value()) << c.text;
    }
  }
}

TEST(Base64Test, UrlSafeTable) {
  EXPECT_EQ(Decode("-_-_", kBase64UrlDecodeTable, false), std::string("\xFB\xFF\xBF", 3));
  // Each table refuses the other's signs for 62 and 63; neither accepts both forms.
  EXPECT_FALSE(Decode("+/+/", kBase64UrlDecodeTable, false).has_value());
  EXPECT_FALSE(Decode("TQ.x", kBase64UrlDecodeTable, false).has_value());
  EXPECT_FALSE(Decode("-_-_", kBase64DecodeTable, false).has_value());
}

TEST(Base64Test, WideTextRoundTrip) {
  std::string bytes;
  // 256 bytes are 85 full groups and one byte over, so the 344 units end in "==" and the strict
  // padding path runs too.
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  const UString text = Encode(bytes, true);
  std::vector<std::uint8_t> out(bytes.size() + 3);
  const std::uint8_t* end = DecodeBase64(out.data(), text.data(), text.data() + text.size(), kBase64DecodeTable, true);
  // Stops the test here, as the length below is computed from this pointer.
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(end - out.data())), bytes);
  // U+0100 lies above the 128 table entries and must be refused by its full 16-bit code.
  const UString wideUnit = u"TQ\u0100=";
  EXPECT_EQ(DecodeBase64(out.data(), wideUnit.data(), wideUnit.data() + wideUnit.size(), kBase64DecodeTable, false),
            nullptr);
}

}  // namespace
}  // namespace Common
