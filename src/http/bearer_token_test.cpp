/*
 * Exercises bearer tokens from header parsing through verification to the texts meant for logs and
 * traces. Tokens are made on the spot with chosen claims, algorithm and signing key, then checked
 * with a key that may differ. The two verification tables record each outcome, a code or a text,
 * in a variable preset to mean acceptance, so a token that passes by mistake fails the comparison
 * too. Verification uses the process's own cache, which lives on across cases and tests.
 */
#include "http/bearer_token.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/request_utils.h"
#include "http/session_test_util.h"

namespace Http {
namespace {

using Testing::Claims;
using Testing::HmacKey;
using Testing::MakeToken;
using Testing::UnixTime;

TEST(BearerValueTest, OnlyTheExactSchemeWordFollowedByATokenCounts) {
  const struct {
    const char* value;
    bool bearer;
    const char* token;
  } cases[] = {
      {"Bearer a.b.c", true, "a.b.c"},
      {"Bearer a.b.c extra words", true, "a.b.c"},
      {"Bearer  a.b.c", true, ""},  // two blanks: the empty word is the token
      {"bearer a.b.c", false, ""},
      {"BEARER a.b.c", false, ""},
      {"Bearer", false, ""},
      {"Basic dXNlcjpwYXNz", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    // The preset proves that a successful parse assigns the token: in the case with two blanks the
    // expected empty text cannot be a leftover.
    std::string token = "untouched";
    EXPECT_EQ(ParseBearerValue(c.value, token), c.bearer) << c.value;
    if (c.bearer) {
      EXPECT_EQ(token, c.token) << c.value;
    }
  }
}

TEST(BearerTokenTest, OnlySignedUnexpiredTokensWithAnExpiryPass) {
  const Network::JWT::Key key = HmacKey("server-secret");
  // Times are offsets from now in seconds: 3600 ahead outlasts the test run, and 5 in the past is
  // enough to expire because verification grants no leeway.
  const std::string valid = Claims("u1", R"("exp":)" + UnixTime(3600) + R"(,"scope":["consumer"])");
  const struct {
    const char* what;
    std::string token;
    // The key used for checking, separate from the signing key given to MakeToken. The case
    // without a key repeats the claims and signing key of the first, accepted case, so it also
    // shows that a remembered token does not pass under a different key.
    Network::JWT::Key key;
    std::uint32_t code;  // 0: accepted
  } cases[] = {
      {"valid", MakeToken(valid, "HS256", key), key, 0},
      {"wrong signature", MakeToken(valid, "HS256", HmacKey("other-secret")), key, Network::JWT::kErrorMalformed},
      {"alg none", MakeToken(valid, "none", nullptr), key, Network::JWT::kErrorMalformed},
      {"no key configured", MakeToken(valid, "HS256", key), nullptr, Network::JWT::kErrorInvalidKey},
      {"no exp", MakeToken(Claims("u1", ""), "HS256", key), key, Network::JWT::kErrorMalformed},
      {"expired", MakeToken(Claims("u1", R"("exp":)" + UnixTime(-5)), "HS256", key), key, Network::JWT::kErrorExpired},
      {"not yet valid",
       MakeToken(Claims("u1", R"("exp":)" + UnixTime(3600) + R"(,"nbf":)" + UnixTime(600)), "HS256", key), key,
       Network::JWT::kErrorNotYetValid},
      {"empty", "", key, Network::JWT::kErrorMalformed},
  };
  for (const auto& c : cases) {
    std::uint32_t code = 0;
    try {
      const std::unique_ptr<Network::JWT::Token> claims = VerifyBearerToken(c.token, c.key);
      EXPECT_EQ(claims->uid, u"u1") << c.what;
    } catch (const Common::Error& error) {
      code = error.GetCode();
    }
    // Stands outside the try block so that accepted and refused tokens meet the same comparison.
    EXPECT_EQ(code, c.code) << c.what;
  }
}

// What the log line of a refused token says: the reason, the masked token,
// and the user only where the signature verified.
TEST(BearerTokenTest, ARefusalNamesItsReasonTheMaskedTokenAndAVerifiedUser) {
  const Network::JWT::Key key = HmacKey("server-secret");
  // Shared by the cases that must get past the expiry check, so that each fails for its own reason
  // alone.
  const std::string exp = R"("exp":)" + UnixTime(3600);
  const std::string scope = R"("scope":["consumer"])";
  const struct {
    std::string token;
    Network::JWT::Key key;
    std::string refusal;
  } cases[] = {
      {MakeToken(Claims("u1", exp + "," + scope), "HS256", HmacKey("other-secret")), key,
       "bad signature; token eyJh***"},
      {MakeToken(Claims("u1", exp + "," + scope), "none", nullptr), key, "bad signature; token eyJh***"},
      {MakeToken(Claims("u1", exp + "," + scope), "HS256", key), nullptr, "no key configured; token eyJh***"},
      {MakeToken(Claims("u1", R"("exp":)" + UnixTime(-5) + "," + scope), "HS256", key), key,
       "expired; token eyJh***; user u1"},
      {MakeToken(Claims("u1", exp + R"(,"nbf":)" + UnixTime(600) + "," + scope), "HS256", key), key,
       "not yet valid; token eyJh***; user u1"},
      {MakeToken(Claims("", exp + "," + scope), "HS256", key), key, R"(missing claim "uid"; token eyJh***)"},
      {MakeToken(R"({"uid":"u1","tenantId":"t1",)" + exp + "}", "HS256", key), key,
       R"(missing claim "email"; token eyJh***; user u1)"},
      {MakeToken(Claims("u1", scope), "HS256", key), key, R"(missing claim "exp"; token eyJh***; user u1)"},
      {MakeToken(Claims("u1", exp + R"(,"scope":["admin"])"), "HS256", key), key,
       "wrong scope; token eyJh***; user u1"},
      {MakeToken(R"({"uid":7,"email":"a@b.c","tenantId":"t1",)" + exp + "}", "HS256", key), key,
       "malformed claims; token eyJh***"},
      {"two.parts-of-a-token", key, "malformed token; token two.***"},
      {"", key, "malformed token; token (empty)"},
  };
  for (const auto& c : cases) {
    // Stays in place when neither the verification nor the account type check throws; it equals no
    // expected line.
    std::string refusal = "accepted";
    try {
      // As a request checks a bearer token: verified, then its account type.
      (void)GetAccountType(*VerifyBearerToken(c.token, c.key));
    } catch (const Common::Error& error) {
      // Needs the key of the failed check: a null key is what separates "no key configured" from
      // the other reasons.
      refusal = DescribeTokenRefusal(c.token, c.key, error);
    }
    EXPECT_EQ(refusal, c.refusal) << c.token;
  }
}

TEST(BearerTokenTest, TracedValuesNeverHoldASignatureOrAnotherSchemesSecret) {
  const Network::JWT::Key key = HmacKey("server-secret");
  const std::string token = MakeToken(Claims("u1", R"("exp":)" + UnixTime(3600)), "HS256", key);
  // The signature is the part after the last dot; this text must not turn up in a masked value.
  const std::string signature = token.substr(token.rfind('.') + 1);
  // Searching for an empty text succeeds at position 0, so the checks below would fail without
  // telling why.
  ASSERT_FALSE(signature.empty());

  const std::string shown = MaskAuthorizationValue("Bearer " + token);
  EXPECT_EQ(shown, "Bearer " + token.substr(0, token.rfind('.')) + ".[Stripped]");
  EXPECT_EQ(shown.find(signature), std::string::npos);

  // Covers another scheme, a scheme word in the wrong case, a bare token, and a bearer value with
  // no dot, where no signature can be cut off and the token must be hidden whole.
  for (const std::string& value :
       std::vector<std::string>{"Basic dXNlcjpwYXNz.d29yZA", "bearer " + token, token, "Bearer nodots"}) {
    const std::string masked = MaskAuthorizationValue(value);
    // All three texts are searched for in each masked value, though each input holds at most one
    // of them.
    EXPECT_EQ(masked.find(signature), std::string::npos) << value;
    EXPECT_EQ(masked.find("dXNlcjpw"), std::string::npos) << value;
    EXPECT_EQ(masked.find("nodots"), std::string::npos) << value;
  }
}

}  // namespace
}  // namespace Http
