#include "http/bearer_token.h"

#include <vector>

#include "common/error.h"
#include "common/message_catalog.h"
#include "http/request_utils.h"

namespace Http {

namespace {

constexpr char kBearer[] = "Bearer";
constexpr char kStripped[] = "[Stripped]";

}  // namespace

bool ParseBearerValue(const std::string& value, std::string& token) {
  const std::vector<std::string> parts = SplitString(value, ' ');
  if (parts.size() < 2 || parts[0] != kBearer) return false;
  token = parts[1];
  return true;
}

std::unique_ptr<Network::JWT::Token> VerifyBearerToken(const std::string& token, const Network::JWT::Key& key) {
  Network::JWT::ValidationOptions options;
  options.checkTimes = true;
  options.leeway = 0;
  std::unique_ptr<Network::JWT::Token> claims = Network::JWT::Decode(token, key, options);
  // Without "exp" a leaked token would open sessions for ever.
  if (!claims->exp.IsValid()) {
    Common::ThrowError(Common::Error(Network::JWT::kErrorMalformed,
                                     Common::GetMessageText(Common::Msg::JwtMandatoryFieldEmpty), ERROR_LOCATION));
  }
  return claims;
}

std::string MaskAuthorizationValue(const std::string& value) {
  std::string token;
  if (!ParseBearerValue(value, token)) return kStripped;
  const std::string unsigned_part = StripTokenSignature(token);
  return std::string(kBearer) + " " + (unsigned_part.empty() ? kStripped : unsigned_part);
}

}  // namespace Http
