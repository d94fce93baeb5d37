/*
 * Tests text for printable ASCII and decimal form, and parses decimal numbers once their form has
 * been accepted.
 */
#include "common/text_checks.h"

#include <string>

#include "common/text_parse.h"

namespace AppBackup {
namespace {

bool IsWhitespace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool IsPrintableAsciiString(std::string_view text, bool allowZeroBytes) {
  // Removes a single zero byte: "ab" with one passes, but with two the remaining one fails unless
  // allowZeroBytes is set.
  if (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would compare wrongly without the
    // cast.
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 || u > 0x7E) && !(allowZeroBytes && u == 0)) return false;
  }
  return true;
}

bool IsDecimalNumber(std::string_view text, bool allowWhitespace) {
  std::size_t i = 0, end = text.size();
  if (allowWhitespace) {
    while (i < end && IsWhitespace(text[i])) ++i;
    while (end > i && IsWhitespace(text[end - 1])) --end;
  }
  if (i < end && (text[i] == '+' || text[i] == '-')) ++i;
  // Reached for empty text, for white space alone when that is allowed, and for a lone sign.
  if (i == end) return false;
  for (; i < end; ++i) {
    if (!IsDigit(text[i])) return false;
  }
  return true;
}

bool TryParseDecimal(std::string_view text, std::uint64_t& value) {
  value = 0;
  if (!IsDecimalNumber(text, false)) return false;
  // A string_view need not end in a zero byte, but the parser is given a C string.
  const std::string copy(text);
  return Common::ParseUInt64(value, copy.c_str(), 10);
}

}  // namespace AppBackup
