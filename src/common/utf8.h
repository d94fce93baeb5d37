// UTF-8 <-> UTF-16 and byte widening. UTF-16 to UTF-8 never fails (unpaired
// surrogates get their three-byte form); UTF-8 to UTF-16 always converts the
// whole text, writing U+FFFD for malformed sequences, and reports whether the
// input was valid.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/ustring.h"

namespace Common {

// Converts until `length` units are used or a 0 unit is met (length -1: up to
// the 0 unit). Always true.
bool TryConvertToUtf8(std::string& out, const UChar* text, std::ptrdiff_t length);
// Converts until `length` bytes are used or a 0 byte is met (length -1: up to
// the 0 byte). True when the input was valid UTF-8.
bool TryConvertFromUtf8(UString& out, const char* bytes, std::ptrdiff_t length);

// Appends the UTF-8 form of one code point (1 to 4 bytes); values of
// surrogates get their three-byte form.
void AppendUtf8CodePoint(std::string& out, char32_t c);

// The string up to its first 0 unit.
std::string ConvertToUtf8(const UString& text);
// Throws 0x00E60004 "Failed to convert text from UTF-8 to UTF-16." on invalid input.
UString ConvertFromUtf8(const std::string& text);

// Each byte becomes the UTF-16 unit of the same value (no decoding); null gives
// the empty string. The std::string form stops at the first 0 byte.
UString AsciiToWide(const char* text);
UString AsciiToWide(const std::string& text);
// Keeps the low byte of each unit.
std::string WideToAscii(UStringView text);

// Array forms of the widening and narrowing, each ending with a 0 unit (byte):
// null gives null, the empty text a one-element array holding 0.
std::unique_ptr<UChar[]> AsciiToWideArray(const char* text);
std::unique_ptr<char[]> WideToAsciiArray(const UChar* text);

}  // namespace Common
