// Bearer tokens of the "Authorization" header. A value is a bearer value
// when its first blank-separated word is exactly "Bearer" and a second word
// follows (further words are ignored). A token is accepted only when its
// signature verifies with the server's key, its times are valid now (no
// leeway) and it names an expiry time: a token that never expires is refused.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "net/jwt.h"

namespace Http {

// The token of a bearer value; false for every other form.
bool ParseBearerValue(const std::string& value, std::string& token);

class VerifiedTokenCache;

// The verified claims; throws Common::Error when the token is refused (no key
// included: the decoder refuses an empty key). A token found in `cache` is
// not verified again; one that verifies is remembered there. The form
// without a cache uses the process's own.
std::unique_ptr<Network::JWT::Token> VerifyBearerToken(const std::string& token, const Network::JWT::Key& key,
                                                       VerifiedTokenCache& cache);
std::unique_ptr<Network::JWT::Token> VerifyBearerToken(const std::string& token, const Network::JWT::Key& key);

// Why `token` was refused with `error` (from VerifyBearerToken with `key`,
// or the account-type error of its verified claims), as the log line of the
// refusal names it: the reason, the masked token, and the user when the
// signature verified ("expired; token eyJh***; user alice"). Reasons: "no
// key configured", "malformed token", "bad signature", "expired", "not yet
// valid", "missing claim \"<name>\"", "malformed claims", "wrong scope";
// any other error is named by its text.
std::string DescribeTokenRefusal(const std::string& token, const Network::JWT::Key& key, const Common::Error& error);

// An "Authorization" value as it may be traced: the scheme word, and for a
// bearer value the token without its signature; nothing that would let the
// value be used again.
std::string MaskAuthorizationValue(const std::string& value);

}  // namespace Http
