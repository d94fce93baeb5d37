/*
 * Turns numbers into decimal digits, fills numbered placeholders and trims white space. The
 * formatting functions for both string types lead to one template, Substitute, which copies the
 * pattern piece by piece into a new text and puts arguments in between.
 */
#include "common/text_format.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace Common {

std::size_t FormatDecimalDigits(UChar* out, std::uint32_t value, unsigned flags) {
  std::size_t n = 0;
  bool written = false;
  // Stops before the last digit, which is written after the loop whatever it is, so 0 still gives
  // "0". For 305 the divisors down to 1000 give leading zeros, 100 gives 3, 10 gives a 0 that is
  // kept because a digit was written, and 5 is left.
  for (std::uint32_t divisor = 1000000000u; divisor >= 10; divisor /= 10) {
    const std::uint32_t digit = value / divisor;
    value %= divisor;
    if (digit != 0 || written) {
      out[n++] = static_cast<UChar>(u'0' + digit);
      written = true;
    } else if (flags & kDigitsPadWithBlanks) {
      out[n++] = u' ';
    }
  }
  out[n++] = static_cast<UChar>(u'0' + value);
  // The terminator is not counted in the result; after ten digits it takes the eleventh unit.
  if (flags & kDigitsTerminate) out[n] = 0;
  return n;
}

namespace {

// One pass over the pattern: an inserted argument is never read again.
template <typename String>
String Substitute(const String& pattern, const std::vector<String>& arguments) {
  using Char = typename String::value_type;
  constexpr std::size_t kMaxDigitsRead = 63;
  auto isDigit = [](Char c) { return c >= Char('0') && c <= Char('9'); };
  String text;
  text.reserve(pattern.size() + 16 * arguments.size());
  std::size_t copied = 0;  // pattern[0, copied) is in `text`
  std::size_t search = 0;
  while (true) {
    const std::size_t open = pattern.find(Char('{'), search);
    if (open == String::npos) break;
    std::size_t end = open + 1;
    if (end >= pattern.size() || !isDigit(pattern[end])) {
      // Moves on by one character, so in "{{0}}" the second brace is still found as an opening
      // one.
      search = open + 1;
      continue;
    }
    while (end < pattern.size() && isDigit(pattern[end])) ++end;
    if (end >= pattern.size() || pattern[end] != Char('}')) {
      // The characters skipped were digits, so no opening brace can be missed; in "{0x} {0}" the
      // later placeholder is still replaced.
      search = end;
      continue;
    }
    // The number as strtoull reads its first 63 digits: saturated on overflow.
    std::uint64_t number = 0;
    const std::size_t last = std::min(end, open + 1 + kMaxDigitsRead);
    for (std::size_t i = open + 1; i < last; ++i) {
      const auto digit = static_cast<std::uint64_t>(pattern[i] - Char('0'));
      // Tests for overflow before multiplying, since unsigned arithmetic would wrap without
      // notice.
      if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        number = std::numeric_limits<std::uint64_t>::max();
        break;
      }
      number = number * 10 + digit;
    }
    const auto index = static_cast<std::uint32_t>(number);
    // Leaves the loop with `copied` still before this placeholder, so the final append keeps it
    // and everything after it.
    if (index >= arguments.size()) break;
    text.append(pattern, copied, open - copied);
    text.append(arguments[index]);
    // Both positions refer to the pattern and not to the result, which is why braces inside an
    // argument are not expanded.
    copied = search = end + 1;
  }
  text.append(pattern, copied, String::npos);
  return text;
}

}  // namespace

UString FormatPlaceholders(const UString& pattern, const std::vector<UString>& arguments) {
  return Substitute(pattern, arguments);
}

std::string FormatPlaceholders(const std::string& pattern, const std::vector<std::string>& arguments) {
  return Substitute(pattern, arguments);
}

std::string FormatWithArgument(const std::string& pattern, const std::string& argument) {
  // With a single argument, "{1}" or a higher index ends the substitution.
  return FormatPlaceholders(pattern, std::vector<std::string>{argument});
}

std::string FormatWithTwoArguments(const std::string& pattern, const std::string& first, const std::string& second) {
  return FormatPlaceholders(pattern, std::vector<std::string>{first, second});
}

std::string TrimWhitespace(const std::string& text) {
  auto isSpace = [](char c) {
    // isspace is defined for unsigned char values and EOF, so a negative char must be converted
    // first.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x80 && std::isspace(byte);
  };
  std::size_t end = text.size();
  while (end > 0 && isSpace(text[end - 1])) --end;
  std::size_t begin = 0;
  while (begin < end && isSpace(text[begin])) ++begin;
  // For text that is all white space, `end` has dropped to 0 and the result is empty.
  return text.substr(begin, end - begin);
}

}  // namespace Common
