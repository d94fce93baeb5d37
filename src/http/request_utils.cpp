/*
 * Turns raw request texts into the values handlers work with, and values back into texts for URLs,
 * answers and traces. Both directions of the id conversion share one loop that carries 0 units
 * across, and both percent encoders share one byte loop steered by a predicate. Unusable account
 * types, JSON members, case mappings and random bytes end in an exception, whereas odd version and
 * slice texts still give a number.
 */
#include "http/request_utils.h"

#include <json/json.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/code_page.h"
#include "common/date_time.h"
#include "common/error.h"
#include "common/text_format.h"
#include "common/utf8.h"
#include "http/escape_item_id.h"
#include "http/json_type_error.h"
#include "net/jwt.h"

namespace Http {

namespace {

// Being noreturn, it can end a function that returns a value without a return statement after it.
[[noreturn]] void ThrowWrongAccountType(const Common::ErrorLocation& location) {
  throw Common::Error(kErrorWrongAccountType, "Wrong account type.", location);
}

// Converts `text` piece by piece between its 0 units, at which the UTF-8
// converters stop, so that a 0 stays a 0 and nothing is cut off.
template <typename To, typename From, typename Convert>
To ConvertAroundZeros(const From& text, Convert convert) {
  To out;
  To piece;
  for (std::size_t start = 0;;) {
    // Without a further 0, find gives npos and min turns it into the text's end. For "a\0b" the
    // first round converts "a" and appends a 0, and the second starts at 2, converts "b" and
    // returns.
    const std::size_t end = std::min(text.find(typename From::value_type(0), start), text.size());
    (void)convert(piece, text.data() + start, static_cast<std::ptrdiff_t>(end - start));
    out += piece;
    if (end == text.size()) return out;
    out += typename To::value_type(0);
    start = end + 1;
  }
}

// Ids and names are UTF-8 texts (the handlers refuse others before they
// convert them); bad bytes of any other text become U+FFFD.
Common::UString Widen(const std::string& text) {
  return ConvertAroundZeros<Common::UString>(text, Common::TryConvertFromUtf8);
}

}  // namespace

int GetApiVersion(const std::string& path) {
  // On a path shorter than two characters compare looks at what is there, so an empty path also
  // gets 2.
  if (path.compare(0, 2, "/v") != 0) return 2;
  // strtol stops at the "/" that ends the version part.
  const long version = std::strtol(path.c_str() + 2, nullptr, 10);
  // Where long is wider than int, a plain cast could change the value: 99999999999 becomes INT_MAX
  // here instead.
  if (version > INT_MAX) return INT_MAX;
  if (version < INT_MIN) return INT_MIN;
  return static_cast<int>(version);
}

std::int32_t GetAccountType(const std::string& text) {
  if (text == "enterprise" || text == "business") return kBusinessAccountType;
  if (text == "consumer") return kConsumerAccountType;
  ThrowWrongAccountType(ERROR_LOCATION);
}

std::int32_t GetAccountType(const Network::JWT::Token& token) {
  // Asked first, so a token that holds both scopes counts as a business account.
  if (token.scope.count(u"enterprise")) return kBusinessAccountType;
  if (token.scope.count(u"consumer")) return kConsumerAccountType;
  ThrowWrongAccountType(ERROR_LOCATION);
}

Common::UString ToLower(const Common::UString& text) {
  Common::UString lower = text;
  // The mapping works on the copy, so the error text can still quote the unchanged input.
  if (!Common::ToLowerInPlace(lower)) {
    throw Common::Error(
        kErrorLowerCase,
        Common::FormatWithArgument("Failed to convert string '{0}' to lower case.", Common::WideToAscii(text)),
        ERROR_LOCATION);
  }
  return lower;
}

Common::UString IdToWide(const std::string& id) { return Widen(id); }

Common::UString NameToWide(const std::string& name) { return Widen(name); }

std::string WideToAscii(const Common::UString& text) {
  return ConvertAroundZeros<std::string>(text, Common::TryConvertToUtf8);
}

std::string GetEscapedItemId(const Json::Value& object) {
  // Checked before the lookup because operator[] with a name is meant for objects; a JSON null is
  // refused here too.
  if (!object.isObject()) throw MakeJsonTypeError(ERROR_LOCATION, object.type(), Json::objectValue);
  // On a const value a missing member reads as null and is not inserted. Null converts to text, so
  // an object without "id" passes the next check as an empty id.
  const Json::Value& id = object["id"];
  if (!id.isConvertibleTo(Json::stringValue)) throw MakeJsonTypeError(ERROR_LOCATION, id.type(), Json::stringValue);
  return EscapeItemId(id.asString());
}

Common::Guid HashToGuid(const std::string& text) {
  Common::Guid guid;
  guid.bytes = DigestText(text);
  return guid;
}

std::string GenerateGuidString() {
  Common::Guid guid;
  // Without this check a failed call could hand out a GUID that is not random.
  if (!Common::GenerateGuid(guid, 0)) {
    throw Common::Error(Common::kErrorPosix, "No random bytes for a GUID.", ERROR_LOCATION);
  }
  return Common::GuidToString(guid);
}

std::string GetDefaultPasswordId() { return "F7155179-15BE-357D-7DC3-8589B08CF1D7"; }

std::int64_t ParseSliceNumber(const std::string& backupId) {
  // The last dot counts, since the archive id may contain dots itself: "a.b.7" is slice 7.
  const std::size_t dot = backupId.rfind('.');
  if (dot == std::string::npos) return -1;
  const std::string digits = backupId.substr(dot + 1);
  // Only plain decimal digits name a slice; anything else, and numbers
  // beyond 32 bits, give 0 rather than some other slice's number.
  if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  const std::int64_t number = std::strtoll(digits.c_str(), nullptr, 10);
  return number > 0xFFFFFFFFll ? 0 : number;
}

std::string GetBaseName(const std::string& text) {
  // The dot is searched in the whole text, before the folders are removed: "x/y/c.txt" gives "c",
  // but "a.b/c" gives "a".
  std::string base = text.substr(0, text.rfind('.'));
  const std::size_t slash = base.rfind('/');
  if (slash != std::string::npos) base.erase(0, slash + 1);
  return base;
}

void RemoveTrailingSlash(std::string& text) {
  if (!text.empty() && text.back() == '/') text.pop_back();
}

std::vector<std::string> SplitString(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t found = text.find(separator, start);
    if (found == std::string::npos) break;
    pieces.push_back(text.substr(start, found - start));
    start = found + 1;
  }
  // `start` is at most the text's size, where substr gives an empty piece and does not throw; this
  // is how "a,b," gets its third piece.
  pieces.push_back(text.substr(start));
  return pieces;
}

namespace {

bool IsUnreserved(unsigned char byte) {
  // strchr also finds the terminator of its list, so without the test for 0 a zero byte would be
  // copied unencoded.
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
         (byte != 0 && std::strchr("-._~", byte) != nullptr);
}

bool IsUnreservedOrKeptReserved(unsigned char byte) {
  return IsUnreserved(byte) || (byte != 0 && std::strchr("/$,'():=", byte) != nullptr);
}

}  // namespace

std::string PercentEncode(const std::string& text, bool encodeReserved) {
  return PercentEncodeExcept(text, encodeReserved ? IsUnreserved : IsUnreservedOrKeptReserved);
}

std::string PercentEncodeExcept(std::string_view text, bool (*keep)(unsigned char byte)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // A plain char may be signed, and a negative value would index outside kHex. As unsigned, 0xFF
    // splits into 15 and 15 and gives "%FF".
    const unsigned char byte = static_cast<unsigned char>(c);
    if (keep(byte)) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

std::string StripTokenSignature(const std::string& token) {
  const std::size_t dot = token.rfind('.');
  // With no dot there is no telling where a signature begins, so none of the text is shown.
  if (dot == std::string::npos) return std::string();
  return token.substr(0, dot) + ".[Stripped]";
}

std::string FormatIsoTime(const Common::DateTime& value) {
  Common::UString text;
  Common::TimeFormatISO(2, 0).Format(value, text);
  // The qualifier matters: without it the call would go to this namespace's own WideToAscii.
  return Common::WideToAscii(text);
}

std::string FormatIsoTimeFromSeconds(std::time_t seconds) {
  return FormatIsoTime(Common::DateTime::FromTimeT(seconds));
}

}  // namespace Http
