// Base64 coding with the system's alphabet and decode tables.
//
// A decode table has 128 entries indexed by character code: 0 ... 63 the
// value, kBase64Invalid, kBase64Skip (tab, line feed, carriage return, blank)
// or kBase64Padding ("="). Strict decoding requires the padding; lenient
// decoding accepts a text without it.
#pragma once

#include <array>
#include <cstdint>

#include "common/ustring.h"

namespace Common {

inline constexpr std::uint8_t kBase64Invalid = 64;
inline constexpr std::uint8_t kBase64Skip = 65;
inline constexpr std::uint8_t kBase64Padding = 66;

inline constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// The standard table, and the URL-safe one ("-" and "_" for 62 and 63, while
// "+" and "/" are invalid).
using Base64DecodeTable = std::array<std::uint8_t, 128>;
extern const Base64DecodeTable kBase64DecodeTable;
extern const Base64DecodeTable kBase64UrlDecodeTable;

// Writes 4 characters per 3 bytes (the last group shortened, or padded with
// "=" when `padding`); `out` holds at least 4 * ceil((end - begin) / 3) units.
// Returns the end of the written units.
UChar* EncodeBase64(UChar* out, const std::uint8_t* begin, const std::uint8_t* end, const char* alphabet, bool padding);

// Decodes into `out`, which holds at least 3 * ceil((end - begin) / 4) bytes.
// Returns the end of the written bytes, or null when the text is not valid.
std::uint8_t* DecodeBase64(std::uint8_t* out, const char* begin, const char* end, const Base64DecodeTable& table,
                           bool strict);
std::uint8_t* DecodeBase64(std::uint8_t* out, const UChar* begin, const UChar* end, const Base64DecodeTable& table,
                           bool strict);

}  // namespace Common
