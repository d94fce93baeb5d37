// Text checks of the application layer.
#pragma once

#include <cstdint>
#include <string_view>

namespace AppBackup {

// Every character is printable ASCII (0x20-0x7E); one trailing 0 byte is left
// out; with `allowZeroBytes`, 0 bytes anywhere are allowed too.
bool IsPrintableAsciiString(std::string_view text, bool allowZeroBytes);
// An optional sign followed by one or more ASCII digits; with
// `allowWhitespace`, white space may stand before the sign and after the digits.
bool IsDecimalNumber(std::string_view text, bool allowWhitespace);
// Sets `value` to 0, then parses a decimal number as IsDecimalNumber accepts it.
bool TryParseDecimal(std::string_view text, std::uint64_t& value);

}  // namespace AppBackup
