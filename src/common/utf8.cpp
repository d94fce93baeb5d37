/*
 * Converts text between UTF-8 and UTF-16, and separately widens or narrows it unit by unit with no
 * decoding. The two Try functions hold the conversion loops and clear the output before looking at
 * the input, so null input leaves it empty and counts as success. ConvertFromUtf8 turns a false
 * verdict into an error, while ConvertToUtf8 ignores the result because encoding always reports
 * true.
 */
#include "common/utf8.h"

#include "common/error.h"
#include "common/message_catalog.h"

namespace Common {

// Beyond ASCII the lead byte holds the top bits and each later byte six more: U+20AC becomes E2 82
// AC. The range isn't checked here; the pair formula in TryConvertToUtf8 yields at most 0x10FFFF.
void AppendUtf8CodePoint(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool TryConvertToUtf8(std::string& out, const UChar* text, std::ptrdiff_t length) {
  out.clear();
  if (!text) return true;
  // A negative length becomes the largest size, which leaves the 0 unit as the only stop, so such
  // text must be terminated.
  const std::size_t end = length < 0 ? static_cast<std::size_t>(-1) : static_cast<std::size_t>(length);
  for (std::size_t i = 0; i < end && text[i] != 0; ++i) {
    const char32_t u = text[i];
    // The bound is tested before the next unit is read, so a pair split by the length counts as a
    // lone surrogate. D83D DE00 gives 0x10000 + (0x3D << 10 | 0x200) = 0x1F600.
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < end && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      AppendUtf8CodePoint(out, 0x10000 + (((u & 0x3FF) << 10) | (text[i + 1] & 0x3FF)));
      ++i;
    } else {
      AppendUtf8CodePoint(out, u);  // unpaired surrogates get their own three-byte form
    }
  }
  return true;
}

bool TryConvertFromUtf8(UString& out, const char* bytes, std::ptrdiff_t length) {
  out.clear();
  if (!bytes) return true;
  auto* p = reinterpret_cast<const unsigned char*>(bytes);
  std::size_t end = 0;
  if (length < 0) {
    while (p[end] != 0) ++end;
  } else {
    while (end < static_cast<std::size_t>(length) && p[end] != 0) ++end;
  }
  bool valid = true;
  // The continuation bytes at i+1 ... i+n, when all lie within the text.
  auto continuation = [&](std::size_t i, std::size_t n) {
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= end || (p[i + k] & 0xC0) != 0x80) return false;
    }
    return true;
  };
  std::size_t i = 0;
  while (i < end) {
    const std::uint32_t b = p[i];
    if (b < 0x80) {
      out.push_back(static_cast<UChar>(b));
      i += 1;
    } else if ((b & 0xE0) == 0xC0 && continuation(i, 1)) {
      const std::uint32_t u = ((b & 0x1F) << 6) | (p[i + 1] & 0x3F);
      // An overlong form still yields its unit and only spoils the verdict: C1 A9 gives 0x69.
      if (u < 0x80) valid = false;
      out.push_back(static_cast<UChar>(u));
      i += 2;
    } else if ((b & 0xF0) == 0xE0 && continuation(i, 2)) {
      const std::uint32_t u = ((b & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
      // Surrogate values aren't refused: ED A0 80 yields 0xD800 and stays valid, so lone
      // surrogates written by TryConvertToUtf8 can be read back.
      if (u < 0x800) valid = false;
      out.push_back(static_cast<UChar>(u));
      i += 3;
    } else if ((b & 0xF8) == 0xF0 && continuation(i, 3)) {
      const std::uint32_t c =
          ((b & 0x07) << 18) | ((p[i + 1] & 0x3F) << 12) | ((p[i + 2] & 0x3F) << 6) | (p[i + 3] & 0x3F);
      if (c <= 0xFFFF) {
        valid = false;
        out.push_back(static_cast<UChar>(c));
      } else if (c > 0x10FFFF) {
        valid = false;
        out.push_back(0xFFFD);
      } else {
        // For 0x1F600 the halves are 0xD800 | 0x3D and 0xDC00 | 0x200. The low half needs no
        // subtraction, as 0x10000 has no bits among the lowest ten.
        out.push_back(static_cast<UChar>(0xD800 | ((c - 0x10000) >> 10)));
        out.push_back(static_cast<UChar>(0xDC00 | (c & 0x3FF)));
      }
      i += 4;
    } else {
      // Only one byte is skipped, so those after a broken lead are examined afresh: C3 41 gives
      // U+FFFD and then 'A'.
      valid = false;
      out.push_back(0xFFFD);
      i += 1;
    }
  }
  return valid;
}

std::string ConvertToUtf8(const UString& text) {
  std::string out;
  TryConvertToUtf8(out, text.c_str(), -1);
  return out;
}

UString ConvertFromUtf8(const std::string& text) {
  UString out;
  if (!TryConvertFromUtf8(out, text.data(), static_cast<std::ptrdiff_t>(text.size()))) {
    ThrowError(Error(0x00E60004, GetMessageText(Msg::Utf8ToUtf16Failed), ERROR_LOCATION_AT("ConvertFromUtf8", 42)));
  }
  return out;
}

UString AsciiToWide(const char* text) {
  UString out;
  if (!text) return out;
  out.resize(std::char_traits<char>::length(text));
  // Through a signed char, 0xE9 would be sign-extended to 0xFFE9 instead of 0x00E9.
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<UChar>(bytes[i]);
  return out;
}

UString AsciiToWide(const std::string& text) { return AsciiToWide(text.c_str()); }

std::string WideToAscii(UStringView text) {
  std::string out;
  out.reserve(text.size());
  // 0x01E9 becomes 0xE9. A 0 unit doesn't end the loop, since the view's own size does.
  for (UChar u : text) out.push_back(static_cast<char>(u & 0xFF));
  return out;
}

std::unique_ptr<UChar[]> AsciiToWideArray(const char* text) {
  if (!text) return nullptr;
  const std::size_t n = std::char_traits<char>::length(text);
  auto out = std::make_unique<UChar[]>(n + 1);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<UChar>(static_cast<unsigned char>(text[i]));
  out[n] = 0;
  return out;
}

std::unique_ptr<char[]> WideToAsciiArray(const UChar* text) {
  if (!text) return nullptr;
  const std::size_t n = std::char_traits<UChar>::length(text);
  auto out = std::make_unique<char[]>(n + 1);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(text[i] & 0xFF);
  out[n] = 0;
  return out;
}

}  // namespace Common
