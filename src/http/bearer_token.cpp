/*
 * Carries a bearer token from the header value to verified claims and turns a refusal into one log
 * line. VerifyBearerToken asks the cache, decodes on a miss, and remembers the claims once the
 * expiry check has passed. A refusal leaves it as an exception; the caller then gives the same
 * token and key with the caught error to DescribeTokenRefusal, which tries the error's code first
 * and a new inspection of the token second. MaskAuthorizationValue uses the same parser, so a
 * value is shown as a bearer token exactly when it would be read as one.
 */
#include "http/bearer_token.h"

#include <vector>

#include "common/error.h"
#include "common/message_catalog.h"
#include "common/secret_mask.h"
#include "common/utf8.h"
#include "http/request_utils.h"
#include "http/verified_token_cache.h"

namespace Http {

namespace {

constexpr char kBearer[] = "Bearer";
constexpr char kStripped[] = "[Stripped]";

// The reason of a refusal that its error's code tells alone; null for the
// others.
const char* ReasonOfCode(const Common::Error& error, const Network::JWT::Key& key) {
  // With a key present this code says nothing about configuration, so it falls through to the
  // token's inspection.
  if (!key && error.Find(Network::JWT::kErrorInvalidKey).IsFailure()) return "no key configured";
  if (error.Find(Network::JWT::kErrorExpired).IsFailure()) return "expired";
  if (error.Find(Network::JWT::kErrorNotYetValid).IsFailure()) return "not yet valid";
  if (error.Find(kErrorWrongAccountType).IsFailure()) return "wrong scope";
  return nullptr;
}

// The reason that only the token itself can tell: what is wrong with its
// form, signature or claims.
std::string ReasonOfToken(const Common::Error& error, const Network::JWT::Inspection& inspection) {
  using Network::JWT::SignatureCheck;
  const Common::Error malformed = error.Find(Network::JWT::kErrorMalformed);
  // A claim named by the error is the most precise reason, so it goes before the signature check.
  if (const char* field = malformed.IsFailure() ? malformed.GetTextField("field") : nullptr; field && *field) {
    return std::string("missing claim \"") + field + "\"";
  }
  switch (inspection.signature) {
    case SignatureCheck::kMalformed:
      return "malformed token";
    case SignatureCheck::kMismatch:
      return "bad signature";
    case SignatureCheck::kVerified:
      // The expiry error of VerifyBearerToken has the malformed code but is built without a field,
      // so this test must come before the general one below.
      if (inspection.claims && !inspection.claims->exp.IsValid()) return "missing claim \"exp\"";
      if (malformed.IsFailure()) return "malformed claims";
      break;
  }
  return Common::ConvertToUtf8(error.Describe());
}

}  // namespace

std::string DescribeTokenRefusal(const std::string& token, const Network::JWT::Key& key, const Common::Error& error) {
  const Network::JWT::Inspection inspection = Network::JWT::Inspect(token, key);
  const char* byCode = ReasonOfCode(error, key);
  std::string line = byCode ? byCode : ReasonOfToken(error, inspection);
  line += "; token " + (token.empty() ? std::string("(empty)") : Common::MaskSecret(token));
  if (inspection.claims && !inspection.claims->uid.empty()) {
    line += "; user " + Common::ConvertToUtf8(inspection.claims->uid);
  }
  return line;
}

bool ParseBearerValue(const std::string& value, std::string& token) {
  const std::vector<std::string> parts = SplitString(value, ' ');
  // On false the token keeps its old value. Two blanks after the scheme give an empty second part,
  // hence true with an empty token, which verification then refuses.
  if (parts.size() < 2 || parts[0] != kBearer) return false;
  token = parts[1];
  return true;
}

std::unique_ptr<Network::JWT::Token> VerifyBearerToken(const std::string& token, const Network::JWT::Key& key,
                                                       VerifiedTokenCache& cache) {
  if (std::unique_ptr<Network::JWT::Token> claims = cache.Find(token, key)) return claims;
  Network::JWT::ValidationOptions options;
  options.checkTimes = true;
  options.leeway = 0;
  std::unique_ptr<Network::JWT::Token> claims = Network::JWT::Decode(token, key, options);
  // Without "exp" a leaked token would open sessions for ever.
  if (!claims->exp.IsValid()) {
    Common::ThrowError(Common::Error(Network::JWT::kErrorMalformed,
                                     Common::GetMessageText(Common::Msg::JwtMandatoryFieldEmpty), ERROR_LOCATION));
  }
  // Must stay behind the expiry check, because a cache hit returns without making it.
  cache.Remember(token, key, *claims);
  return claims;
}

std::unique_ptr<Network::JWT::Token> VerifyBearerToken(const std::string& token, const Network::JWT::Key& key) {
  // Never destroyed: a request may still be checked while statics go.
  static VerifiedTokenCache* const cache = new VerifiedTokenCache;
  return VerifyBearerToken(token, key, *cache);
}

std::string MaskAuthorizationValue(const std::string& value) {
  std::string token;
  // Without the exact scheme word nothing tells the secret part from the rest, so the whole value
  // is replaced.
  if (!ParseBearerValue(value, token)) return kStripped;
  const std::string unsigned_part = StripTokenSignature(token);
  return std::string(kBearer) + " " + (unsigned_part.empty() ? kStripped : unsigned_part);
}

}  // namespace Http
