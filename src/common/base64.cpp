/*
 * Converts between bytes and Base64 text in buffers the caller provides, returning the end of what
 * was written. One template decodes both char and UChar text, with a table that sorts each
 * character into value, skip, padding or invalid. It collects 6 bits per character, writes 3 bytes
 * at every fourth one, and settles the remainder by whether the text ended or a padding sign came
 * first.
 */
#include "common/base64.h"

#include <type_traits>

namespace Common {
namespace {

constexpr Base64DecodeTable MakeTable(bool urlSafe) {
  Base64DecodeTable table{};
  // Zero is the value of "A", so unused entries need the invalid mark instead of the array's
  // initial zeros.
  for (auto& entry : table) entry = kBase64Invalid;
  for (std::uint8_t v = 0; v < 64; ++v) table[static_cast<unsigned char>(kBase64Alphabet[v])] = v;
  for (char c : {'\t', '\n', '\r', ' '}) table[static_cast<unsigned char>(c)] = kBase64Skip;
  table['='] = kBase64Padding;
  // Runs after the alphabet loop, which has just given "+" and "/" the values 62 and 63.
  if (urlSafe) {
    table['+'] = kBase64Invalid;
    table['/'] = kBase64Invalid;
    table['-'] = 62;
    table['_'] = 63;
  }
  return table;
}

template <typename Char>
std::uint8_t* Decode(std::uint8_t* out, const Char* begin, const Char* end, const Base64DecodeTable& table,
                     bool strict) {
  auto classOf = [&table](Char c) -> int {
    const auto code = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<Char>>(c));
    // Codes from 128 up have no table entry: the char 0xC3 becomes 195 and answers -1 instead of
    // reading past the array.
    return code < 128 ? table[code] : -1;
  };
  int count = 0;
  std::uint32_t bits = 0;
  const Char* p = begin;
  for (; p != end; ++p) {
    const int value = classOf(*p);
    if (value < 0 || value == kBase64Invalid) return nullptr;
    if (value == kBase64Skip) continue;
    if (value == kBase64Padding) break;
    // "TWFu" has the values 19, 22, 5 and 46, which join to 0x4D616E, the bytes of "Man".
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    if (++count == 4) {
      *out++ = static_cast<std::uint8_t>(bits >> 16);
      *out++ = static_cast<std::uint8_t>(bits >> 8);
      *out++ = static_cast<std::uint8_t>(bits);
      count = 0;
      bits = 0;
    }
  }
  if (p == end) {
    if (count == 0) return out;
    // A single leftover character holds just 6 bits, too few for a byte, so lenient mode refuses
    // it too.
    if (strict || count == 1) return nullptr;
    // Two characters hold 12 bits, of which the upper 8 are the byte: "TQ" gives 1232, and 1232 >>
    // 4 is 77, "M".
    if (count == 2) {
      *out++ = static_cast<std::uint8_t>(bits >> 4);
    } else {
      *out++ = static_cast<std::uint8_t>(bits >> 10);
      *out++ = static_cast<std::uint8_t>(bits >> 2);
    }
    return out;
  }
  // Padding.
  ++p;
  // The count before the first "=" decides: 2 allows a second "=", 3 is complete with one, and 0
  // or 1 is invalid.
  if (count == 2) {
    *out++ = static_cast<std::uint8_t>(bits >> 4);
    // The second "=": required in strict mode, optional otherwise.
    while (p != end && classOf(*p) == kBase64Skip) ++p;
    if (p != end && classOf(*p) == kBase64Padding) {
      ++p;
    } else if (strict) {
      return nullptr;
    }
  } else if (count == 3) {
    *out++ = static_cast<std::uint8_t>(bits >> 10);
    *out++ = static_cast<std::uint8_t>(bits >> 2);
  } else {
    return nullptr;
  }
  // Only skip characters may follow, so a surplus "=" or more data fails the whole text.
  for (; p != end; ++p) {
    if (classOf(*p) != kBase64Skip) return nullptr;
  }
  return out;
}

}  // namespace

const Base64DecodeTable kBase64DecodeTable = MakeTable(false);
const Base64DecodeTable kBase64UrlDecodeTable = MakeTable(true);

UChar* EncodeBase64(UChar* out, const std::uint8_t* begin, const std::uint8_t* end, const char* alphabet,
                    bool padding) {
  const std::uint8_t* p = begin;
  for (; end - p >= 3; p += 3) {
    *out++ = static_cast<UChar>(alphabet[p[0] >> 2]);
    *out++ = static_cast<UChar>(alphabet[((p[0] & 3) << 4) | (p[1] >> 4)]);
    *out++ = static_cast<UChar>(alphabet[((p[1] & 15) << 2) | (p[2] >> 6)]);
    *out++ = static_cast<UChar>(alphabet[p[2] & 63]);
  }
  // One byte gives two characters, the second holding its low 2 bits moved up: 0x4D splits into 19
  // and 16, "TQ".
  if (end - p == 1) {
    *out++ = static_cast<UChar>(alphabet[p[0] >> 2]);
    *out++ = static_cast<UChar>(alphabet[(p[0] & 3) << 4]);
    if (padding) {
      *out++ = u'=';
      *out++ = u'=';
    }
  } else if (end - p == 2) {
    *out++ = static_cast<UChar>(alphabet[p[0] >> 2]);
    *out++ = static_cast<UChar>(alphabet[((p[0] & 3) << 4) | (p[1] >> 4)]);
    *out++ = static_cast<UChar>(alphabet[(p[1] & 15) << 2]);
    if (padding) *out++ = u'=';
  }
  return out;
}

std::uint8_t* DecodeBase64(std::uint8_t* out, const char* begin, const char* end, const Base64DecodeTable& table,
                           bool strict) {
  return Decode(out, begin, end, table, strict);
}

std::uint8_t* DecodeBase64(std::uint8_t* out, const UChar* begin, const UChar* end, const Base64DecodeTable& table,
                           bool strict) {
  return Decode(out, begin, end, table, strict);
}

}  // namespace Common
