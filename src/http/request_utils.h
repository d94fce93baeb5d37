// Small helpers of the REST handlers: the API version of a path, account
// types, user-name case, conversions of identifiers and names, GUIDs, backup
// ids, URL texts, times, and the forms in which secrets may appear in traces.
// None of them keeps state; all may run on any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "common/guid.h"
#include "common/secret_mask.h"
#include "common/ustring.h"

namespace Common {
class DateTime;
}
namespace Json {
class Value;
}
namespace Network::JWT {
struct Token;
}

namespace Http {

inline constexpr std::int32_t kConsumerAccountType = 1;
inline constexpr std::int32_t kBusinessAccountType = 2;
inline constexpr std::uint32_t kErrorLowerCase = 0x2A00001;
inline constexpr std::uint32_t kErrorWrongAccountType = 0x2A00010;

// 2 when the path does not start with "/v"; otherwise the decimal number
// after "/v" (0 when no digit follows).
int GetApiVersion(const std::string& path);

// "enterprise" and "business" give 2, "consumer" 1 (exact spelling); anything
// else throws 0x2A00010 "Wrong account type.".
std::int32_t GetAccountType(const std::string& text);
// 2 when the token's "scope" holds "enterprise", else 1 when it holds
// "consumer", else the same error.
std::int32_t GetAccountType(const Network::JWT::Token& token);

// A lower-cased copy; throws 0x2A00001 "Failed to convert string '...' to
// lower case." when the case mapping fails.
Common::UString ToLower(const Common::UString& text);

// Archive ids and names are UTF-8 texts: their UTF-16 form, in which bytes
// that are not UTF-8 become U+FFFD (the handlers refuse such ids before).
Common::UString IdToWide(const std::string& id);
Common::UString NameToWide(const std::string& name);
// The UTF-8 form of an archive id or name, so that it reads back as the same
// id in an answer, a log line or a path.
std::string WideToAscii(const Common::UString& text);

// EscapeItemId of the object's member "id" read as text; throws the JSON type
// error (0x2A00016) when that member is not a text, number or boolean.
std::string GetEscapedItemId(const Json::Value& object);

// The salted 16-byte digest of the text as a GUID: the same text always gives
// the same GUID.
Common::Guid HashToGuid(const std::string& text);
// A new random GUID in its text form.
std::string GenerateGuidString();
// The password id under which an archive's own password is kept.
std::string GetDefaultPasswordId();

// A backup id is the archive id, "." and the slice number (decimal, 1 to
// 0xFFFFFFFF). -1 when the id has no "."; 0, which no slice has, when the
// text after the last "." is empty, is not plain decimal digits or is larger
// than 0xFFFFFFFF.
std::int64_t ParseSliceNumber(const std::string& backupId);
// Cut before the last "." (when there is one), then the piece after the last "/".
std::string GetBaseName(const std::string& text);
// Removes one final "/".
void RemoveTrailingSlash(std::string& text);
// The pieces between separators, empty pieces kept: n separators give n + 1.
std::vector<std::string> SplitString(const std::string& text, char separator);
// Copies A-Z, a-z, 0-9 and "-._~" (and "/$,'():=" unless `encodeReserved`);
// every other byte becomes "%XX" with upper-case hex digits.
std::string PercentEncode(const std::string& text, bool encodeReserved);
// Copies the bytes `keep` accepts; every other byte becomes "%XX" with
// upper-case hex digits.
std::string PercentEncodeExcept(std::string_view text, bool (*keep)(unsigned char byte));

// The token up to its last "." followed by ".[Stripped]"; empty when it has no
// ".". Tokens appear in traces only in this form.
std::string StripTokenSignature(const std::string& token);
// A secret (a session id, a cookie value) as traces may show it.
using Common::MaskSecret;

// ISO 8601 date and time ("T" between them; "Z" and milliseconds for UTC
// values, the offset for local ones).
std::string FormatIsoTime(const Common::DateTime& value);
// The same for the UTC value of seconds since 1970.
std::string FormatIsoTimeFromSeconds(std::time_t seconds);

}  // namespace Http
