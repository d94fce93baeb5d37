// Bearer tokens of the "Authorization" header. A value is a bearer value
// when its first blank-separated word is exactly "Bearer" and a second word
// follows (further words are ignored). A token is accepted only when its
// signature verifies with the server's key, its times are valid now (no
// leeway) and it names an expiry time: a token that never expires is refused.
#pragma once

#include <memory>
#include <string>

#include "net/jwt.h"

namespace Http {

// The token of a bearer value; false for every other form.
bool ParseBearerValue(const std::string& value, std::string& token);

// The verified claims; throws Common::Error when the token is refused (no key
// included: the decoder refuses an empty key).
std::unique_ptr<Network::JWT::Token> VerifyBearerToken(const std::string& token, const Network::JWT::Key& key);

// An "Authorization" value as it may be traced: the scheme word, and for a
// bearer value the token without its signature; nothing that would let the
// value be used again.
std::string MaskAuthorizationValue(const std::string& value);

}  // namespace Http
