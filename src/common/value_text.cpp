/*
 * Formats values in a local char buffer and widens the plain ASCII result. Doubles go through
 * snprintf, integers through to_chars.
 */
#include "common/value_text.h"

#include <charconv>
#include <cstdio>

#include "common/utf8.h"

namespace Common {
namespace {

template <typename T>
UString Print(const char* format, T value) {
  char buffer[64];
  const int n = std::snprintf(buffer, sizeof buffer, format, value);
  if (n < 0) return UString();
  return AsciiToWide(buffer);
}

// Integers are written often (in traces): without the C library's format parser.
template <typename T>
UString DecimalToWide(T value) {
  // The longest results, the signed 64-bit minimum and the unsigned maximum, take 20 characters,
  // so to_chars can't run out of room. It writes no terminator, hence the end pointer.
  char buffer[24];
  const char* const end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return UString(static_cast<const char*>(buffer), end);  // digits and '-' only
}

}  // namespace

UString DoubleToWide(double value) { return Print("%g", value); }
UString IntegerToWide(std::int64_t value) { return DecimalToWide(value); }
UString IntegerToWide(std::int32_t value) { return IntegerToWide(static_cast<std::int64_t>(value)); }
UString UnsignedToWide(std::uint64_t value) { return DecimalToWide(value); }
UString BoolToWide(bool value) { return value ? u"1" : u"0"; }

}  // namespace Common
