// Values written as UTF-16 text, each as the C library's printf writes it
// with the format named beside it.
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
