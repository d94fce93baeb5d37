/*
 * Turns text into 64-bit integers. The two unsigned overloads feed one template, which reads
 * narrow and 16-bit characters by the same rules, in one forward pass with flags for what has been
 * seen. In base 10 it first looks at the end of the text for a hexadecimal suffix, because the
 * base must be known before the first digit is added. The signed form leaves all the work to
 * strtoll.
 */
#include "common/text_parse.h"

#include <cstdlib>
#include <limits>

namespace Common {
namespace {

template <typename Char>
std::size_t Length(const Char* text) {
  std::size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

template <typename Char>
bool ParseUnsigned(std::uint64_t& result, const Char* text, unsigned base) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (!text) return false;
  const std::size_t length = Length(text);
  const bool decimalMode = base == 10;
  if (decimalMode) {
    // Returns before the result is cleared, so null text, and empty text in base 10, leave the
    // caller's value alone.
    if (length == 0) return false;
    std::size_t last = length - 1;
    while (last > 0 && text[last] == ' ') --last;
    // "ffh" must start in base 16, or its first "f" would be refused as a decimal digit.
    if (last > 0 && (text[last] == 'h' || text[last] == 'H')) base = 16;
  }
  std::size_t i = 0;
  while (i < length && text[i] == ' ') ++i;
  result = 0;
  bool digit = false, prefix = false, suffix = false, blank = false;
  for (; i < length; ++i) {
    const std::uint32_t c = static_cast<std::uint32_t>(text[i]);
    if (c == ' ') {
      blank = true;
      continue;
    }
    if (c <= '/' || suffix || blank) return false;
    if (decimalMode && (c == 'h' || c == 'H')) {
      // Prefix and suffix exclude each other: "0x1fh" fails here.
      if (prefix) return false;
      suffix = true;
      continue;
    }
    if (decimalMode && (c == 'x' || c == 'X')) {
      // Only zeros may precede the "x", so "00x1F" passes and "1x2" fails. Clearing the digit flag
      // then makes a bare "0x" fail.
      if (!digit || prefix || result != 0) return false;
      prefix = true;
      digit = false;
      base = 16;
      continue;
    }
    unsigned value;
    if (c >= '0' && c <= '9') {
      value = c - '0';
    } else if (c >= 'A' && c <= 'Z') {
      value = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'z') {
      value = c - 'a' + 10;
    } else {
      return false;
    }
    if (value >= base) return false;
    // Dividing first keeps the product below from wrapping. For 18446744073709551616,
    // 1844674407370955161 passes this test, then the product ...610 exceeds kMax - 6 = ...609.
    if (result > kMax / base) return false;
    if (result * base > kMax - value) {
      result *= base;
      return false;
    }
    result = result * base + value;
    digit = true;
  }
  return digit;
}

}  // namespace

void ParseInt64(const char* text, std::int64_t& result) { result = text ? std::strtoll(text, nullptr, 10) : 0; }

bool ParseUInt64(std::uint64_t& result, const char* text, unsigned base) {
  return ParseUnsigned(result, reinterpret_cast<const unsigned char*>(text), base);
}

bool ParseUInt64(std::uint64_t& result, const UChar* text, unsigned base) { return ParseUnsigned(result, text, base); }

}  // namespace Common
