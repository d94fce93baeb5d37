// Values written as UTF-16 text: formatted by the C library, then widened
// byte by byte.
#pragma once

#include <cstdint>

#include "common/ustring.h"

namespace Common {

UString DoubleToWide(double value);         // "%g"
UString IntegerToWide(std::int64_t value);  // "%lli"
UString IntegerToWide(std::int32_t value);
UString UnsignedToWide(std::uint64_t value);  // "%llu"
UString BoolToWide(bool value);               // "1" or "0"

}  // namespace Common
