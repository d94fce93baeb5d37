// JSON Web Tokens in the compact form (three base64url parts joined by "."):
// Decode verifies the signature with the caller's key, then reads the claims
// and applies the checks the validation options ask for.
//
// A token is refused when no key is given (0x27B0002), when its algorithm is
// "none" (0x27B0006), and when its signature does not verify (0x27B0006);
// the payload is read only after the signature has been checked. Errors:
// 0x27B0001 unsupported algorithm, 0x27B0002 invalid key, 0x27B0003 OpenSSL
// failure, 0x27B0006 malformed token or empty mandatory claim (field
// "field"), 0x27B0007 expired, 0x27B0008 not yet valid, 0x27B0009 unexpected
// audience, 0x27B000A unexpected issuer; a claim of the wrong JSON type gives
// 0x27B0006 with the reason 0x27A0001 (the JSON library's text).
//
// Decode keeps no state and may run on many threads at once; the key belongs
// to the call that passes it.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "common/date_time.h"
#include "common/ustring.h"
#include "net/jwt_algorithm.h"

namespace Network::JWT {

inline constexpr std::uint32_t kErrorMalformed = 0x27B0006;
inline constexpr std::uint32_t kErrorExpired = 0x27B0007;
inline constexpr std::uint32_t kErrorNotYetValid = 0x27B0008;
inline constexpr std::uint32_t kErrorAudience = 0x27B0009;
inline constexpr std::uint32_t kErrorIssuer = 0x27B000A;
inline constexpr std::uint32_t kErrorJson = 0x27A0001;

// The claims of a verified token. Absent claims leave texts and sets empty,
// iamUserId 0 and the times not valid; times are UTC.
struct Token {
  Common::UString uid;
  Common::UString email;
  Common::UString name;
  Common::UString tenantId;
  std::set<Common::UString> isMemberOf;
  Common::UString sid;
  Common::UString impersonatorUid;
  std::uint64_t iamUserId = 0;
  std::set<Common::UString> scope;
  Common::UString iss;
  Common::UString sub;
  std::set<Common::UString> aud;
  Common::DateTime exp{Common::DateTime::kUtc};
  Common::DateTime nbf{Common::DateTime::kUtc};
  Common::DateTime iat{Common::DateTime::kUtc};
};

struct ValidationOptions {
  bool checkTimes = true;    // "exp" and "nbf"
  std::uint16_t leeway = 0;  // allowed clock difference, seconds
  Common::UString issuer;    // expected "iss"; empty: no check
  Common::UString audience;  // expected member of "aud"; empty: no check
};

// Throws as described above; returns the token only when every check passed.
std::unique_ptr<Token> Decode(std::string_view token, const Key& key, const ValidationOptions& options);

// What a token shows without being accepted, for saying why Decode refused
// it: kMalformed when it is not three parts with a header that decodes,
// kMismatch when its signature does not verify with `key` (no key, an
// unsigned or unknown algorithm, a key of another family included), else
// kVerified with the claims as Decode reads them but unvalidated (null when
// they do not read). Never a reason to accept the token; throws nothing.
enum class SignatureCheck { kMalformed, kMismatch, kVerified };
struct Inspection {
  SignatureCheck signature = SignatureCheck::kMalformed;
  std::unique_ptr<Token> claims;
};
Inspection Inspect(std::string_view token, const Key& key) noexcept;
// The bytes of one base64url part (padding optional, white space skipped);
// throws 0x27B0006.
std::vector<std::uint8_t> FromBase64(std::string_view part);
// Throws 0x27B0006 "The mandatory field is empty." naming the first of
// "uid", "email", "tenantId" that is empty.
void ValidatePayload(const Token& token);

}  // namespace Network::JWT
