/*
 * Encodes and decodes percent escapes, converts component text between UTF-8 and UTF-16, and
 * splits a query into a map. ParseQueryString looks for "=" and "&" in the raw text and then hands
 * each value to PercentDecode, so an escaped "%26" stays inside its value. A bad digit throws in
 * StringToHexDigit and passes uncaught through PercentDecode and ParseQueryString.
 */
#include "net/uri_utils.h"

#include "common/code_page.h"
#include "common/error.h"
#include "common/message_catalog.h"
#include "common/utf8.h"

namespace Common {

namespace {

const ErrorFieldKind kSymbolKind("symbol,$module", {{"symbol", ErrorFieldType::WideText}});
const ErrorFieldKind kNarrowStringKind("string,$module", {{"string", ErrorFieldType::Text}});

// "%" reaches the default case, so text that is encoded twice changes twice: a space becomes "%20"
// and then "%2520".
bool IsKept(UChar c, std::uint32_t keep) {
  if (c >= 0x80 || c < 0x20 || c == 0x7F) return true;
  if ((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z')) return true;
  switch (c) {
    case u'!':
    case u'$':
    case u'\'':
    case u'(':
    case u')':
    case u'*':
    case u',':
    case u'-':
    case u'.':
    case u';':
    case u'_':
    case u'|':
    case u'~': return true;
    case u'/':
    case u'\\': return (keep & KeepSlashes) != 0;
    case u'?': return (keep & KeepQuestionMark) != 0;
    case u':': return (keep & KeepColon) != 0;
    case u'&': return (keep & KeepAmpersand) != 0;
    case u'=': return (keep & KeepEquals) != 0;
    case u'+': return (keep & KeepPlus) != 0;
    default: return false;
  }
}

}  // namespace

UString PercentEncode(UStringView text, std::uint32_t keep) {
  static constexpr char kHex[] = "0123456789abcdef";
  UString out;
  out.reserve(text.size());
  for (UChar c : text) {
    if (IsKept(c, keep)) {
      out.push_back(c);
    } else {
      out.push_back(u'%');
      // IsKept has let through everything from 0x80 up, so c >> 4 is at most 7 and stays within
      // kHex.
      out.push_back(static_cast<UChar>(kHex[c >> 4]));
      out.push_back(static_cast<UChar>(kHex[c & 0xF]));
    }
  }
  return out;
}

unsigned StringToHexDigit(UChar c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  // The 0 after the character ends the text of the error field.
  const UChar symbol[2] = {c, 0};
  ThrowError(Error(kErrorUriPercent, GetMessageText(Msg::UriBadPercentEscape), kSymbolKind, {symbol}, ERROR_LOCATION));
}

UString PercentDecode(UStringView text) {
  UString out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // Both digits must exist before they are read: "%41" gives "A", while the "%" of "a%4" is
    // copied. Each escape makes its own UTF-16 unit, so "%c3%a9" becomes U+00C3 and U+00A9 and is
    // not joined as UTF-8.
    if (text[i] == u'%' && i + 2 < text.size()) {
      unsigned high = StringToHexDigit(text[i + 1]);
      unsigned low = StringToHexDigit(text[i + 2]);
      out.push_back(static_cast<UChar>(high * 16 + low));
      i += 3;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

UString ToString(const char* utf8) {
  UString out;
  if (!TryConvertFromUtf8(out, utf8, -1)) {
    ThrowError(Error(kErrorUriConversion, GetMessageText(Msg::UriConversionFailed), kNarrowStringKind, {utf8},
                     ERROR_LOCATION));
  }
  return out;
}

std::string ToUtf8String(UStringView text) {
  std::string out;
  TryConvertToUtf8(out, text.data(), static_cast<std::ptrdiff_t>(text.size()));
  return out;
}

void ParseQueryString(UStringView query, QueryMap& map, std::uint32_t flags) {
  map.clear();
  std::size_t i = 0;
  while (i < query.size()) {
    // A name runs to the next "=" whatever lies between: "a=1&b&c=2" yields "a" with "1" and "b&c"
    // with "2".
    std::size_t nameEnd = query.find(u'=', i);
    if (nameEnd == UStringView::npos) nameEnd = query.size();
    UString name(query.substr(i, nameEnd - i));
    if (flags & kQueryLowerCaseNames) ToLowerInPlace(name);  // a failure leaves the name as written
    i = nameEnd;
    UString value;
    if (i < query.size()) {  // stopped at "="
      ++i;
      std::size_t valueEnd = query.find(u'&', i);
      if (valueEnd == UStringView::npos) valueEnd = query.size();
      value = PercentDecode(query.substr(i, valueEnd - i));
      i = valueEnd;
    }
    // A pair without a name, such as "=5", is dropped, but its value has been decoded by then and
    // may already have thrown.
    if (!name.empty()) map.emplace(std::move(name), std::move(value));
    if (i < query.size() && query[i] == u'&') ++i;
  }
}

}  // namespace Common
