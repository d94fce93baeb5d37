#include "common/value_text.h"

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

}  // namespace

UString DoubleToWide(double value) { return Print("%g", value); }
UString IntegerToWide(std::int64_t value) { return Print("%lli", static_cast<long long>(value)); }
UString IntegerToWide(std::int32_t value) { return IntegerToWide(static_cast<std::int64_t>(value)); }
UString UnsignedToWide(std::uint64_t value) { return Print("%llu", static_cast<unsigned long long>(value)); }
UString BoolToWide(bool value) { return value ? u"1" : u"0"; }

}  // namespace Common
