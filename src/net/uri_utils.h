// Text helpers of URI components: percent-encoding and decoding of UTF-16
// text, the hexadecimal digit reader, the UTF-8 <-> UTF-16 conversions of
// component texts, the slash test and query splitting. All errors belong to
// the URI facility 0x26. Every function is pure and may run on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/ustring.h"

namespace Common {

// Characters that PercentEncode lets through besides those it always keeps.
enum UriKeepChars : std::uint32_t {
  KeepNone = 0,
  KeepSlashes = 1,       // "/" and the backslash
  KeepQuestionMark = 2,  // "?"
  KeepColon = 4,         // ":"
  KeepAmpersand = 8,     // "&"
  KeepEquals = 16,       // "="
  KeepPlus = 32,         // "+"
};

inline constexpr std::uint32_t kErrorUriEmpty = 0x260001;
inline constexpr std::uint32_t kErrorUriInvalid = 0x260002;
inline constexpr std::uint32_t kErrorUriConversion = 0x260003;
inline constexpr std::uint32_t kErrorUriComponent = 0x260004;
inline constexpr std::uint32_t kErrorUriPercent = 0x260005;

// ASCII characters outside the kept set become "%" and two lower-case hex
// digits; characters of 0x80 and above and control characters are copied.
UString PercentEncode(UStringView text, std::uint32_t keep);
// Each "%" with two characters after it becomes the one code unit of that
// value; a "%" among the last two characters is copied. Throws 0x260005 for a
// non-hex digit after "%".
UString PercentDecode(UStringView text);
// 0-15 for a hex digit; throws 0x260005 (field "symbol") for anything else.
unsigned StringToHexDigit(UChar c);
// UTF-8 (up to its first 0 byte) to UTF-16; throws 0x260003 (field "string")
// for invalid UTF-8.
UString ToString(const char* utf8);
// UTF-16 (up to its first 0 unit) to UTF-8.
std::string ToUtf8String(UStringView text);
inline bool IsUriSlash(UChar c) { return c == u'/' || c == u'\\'; }

// Name/value pairs of a query, first occurrence of a name wins.
using QueryMap = std::map<UString, UString>;
inline constexpr std::uint32_t kQueryLowerCaseNames = 1;
// Fills `map` from "name=value&..." text. Names are taken as written (lower-
// cased with kQueryLowerCaseNames) and may hold "&"; values are percent-
// decoded. Throws 0x260005 for a bad escape in a value; the pairs read before
// it stay in the map.
void ParseQueryString(UStringView query, QueryMap& map, std::uint32_t flags = 0);

}  // namespace Common
