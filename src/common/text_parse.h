// Number parsing.
#pragma once

#include <cstdint>
#include <string>

#include "common/ustring.h"

namespace Common {

// strtoll in base 10: leading blanks and a sign are accepted and the reading
// stops at the first non-digit. Never fails: invalid text gives 0 (a null text
// too), overflow the nearest limit.
void ParseInt64(const char* text, std::int64_t& result);

// True when the whole text is one number in `base`. Blanks (0x20) may surround
// it. In base 10, a trailing "h"/"H" or a "0x" prefix switches to base 16. On
// overflow the result holds the last value that fitted times the base.
bool ParseUInt64(std::uint64_t& result, const char* text, unsigned base);
bool ParseUInt64(std::uint64_t& result, const UChar* text, unsigned base);

}  // namespace Common
