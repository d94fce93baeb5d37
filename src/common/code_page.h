// Conversions through the process's code pages and Unicode case mapping.
//
// The locale converter follows the process's default code page. Bytes that it
// cannot decode become the units U+F880 ... U+F8FF (bytes 0x80 ... 0xFF; bytes
// below 0x80 keep their value), and those units always encode back to the same
// single byte, so every file-system name survives a round trip. The OEM
// converter uses the code page named by the catalog (windows-850), or the
// default converter when that one cannot be opened. Each converter is opened
// on first use and used under its own lock.
#pragma once

#include <memory>

#include "common/ustring.h"

namespace Common {

// NUL-terminated text in the locale's code page, or null when a character
// cannot be encoded.
std::unique_ptr<char[]> UnicodeToLocale(const UChar* text);
// NUL-terminated UTF-16 text of locale bytes, or null on a conversion error.
std::unique_ptr<UChar[]> LocaleToUnicode(const char* text);
// The string form of LocaleToUnicode; throws std::logic_error on failure.
UString LocaleToUnicodeString(const char* text);

// Decodes `length` bytes (ending earlier at a 0 byte) from the OEM code page.
// On failure the output is cleared and the result is false.
bool ConvertFromOemCodePage(UString& out, const char* bytes, std::size_t length);

// Replace the text by its upper- or lower-case form under ICU's default
// locale; false (text unchanged) when ICU reports a failure.
bool ToUpperInPlace(UString& text);
bool ToLowerInPlace(UString& text);

}  // namespace Common
