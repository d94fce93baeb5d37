// Text formatting: decimal digits, "{N}" placeholders and trimming.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/ustring.h"

namespace Common {

// Flags of FormatDecimalDigits.
inline constexpr unsigned kDigitsPadWithBlanks = 1;  // leading zeros become blanks
inline constexpr unsigned kDigitsTerminate = 4;      // a 0 unit follows the digits

// Writes the decimal digits of `value` to `out`, which holds at least 11 units.
// Returns the number of units written before the optional 0 unit.
std::size_t FormatDecimalDigits(UChar* out, std::uint32_t value, unsigned flags);

// Replaces each "{N}" by arguments[N], left to right; inserted arguments are
// never scanned again. Texts like "{a}", "{}" or "{12" stay. The first index
// that has no argument stops the substitution: the rest stays unchanged.
UString FormatPlaceholders(const UString& pattern, const std::vector<UString>& arguments);
std::string FormatPlaceholders(const std::string& pattern, const std::vector<std::string>& arguments);
std::string FormatWithArgument(const std::string& pattern, const std::string& argument);
std::string FormatWithTwoArguments(const std::string& pattern, const std::string& first, const std::string& second);

// A copy without leading and trailing white space (isspace of bytes below
// 0x80; bytes 0x80 ... 0xFF are never white space).
std::string TrimWhitespace(const std::string& text);

}  // namespace Common
