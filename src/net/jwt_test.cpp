/*
 * Tests the decoding of whole tokens: splitting, signature check, reading of claims, and the
 * checks of times, audience and issuer. The helpers build a token from JSON text by encoding
 * header and payload, signing the encoded text and joining the three parts with dots. Code and
 * ErrorOf then run Decode and turn a thrown Common::Error into a value that the tables can
 * compare. Since the header text and the signing algorithm are chosen separately, a test can sign
 * correctly and still state something else in the header.
 */
#include "net/jwt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "common/error.h"
#include "common/utf8.h"
#include "net/certificate_test_util.h"

namespace Network::JWT {
namespace {

// Encodes without padding in the URL alphabet. The buffer has room for the padded text and the
// zero byte that EVP_EncodeBlock appends: 5 bytes need 4 * 2 + 1 = 9. The encoder returns 8, the
// resize drops the zero byte, and removing one '=' leaves 7 characters.
std::string Base64Url(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  // '+' and '/' are the two characters in which standard Base64 differs from the URL form.
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

Key Secret(const std::string& secret) {
  return LoadKeyFromMemory(secret.data(), static_cast<std::int32_t>(secret.size()), HmacSecret);
}

// header.payload.signature, signed by `alg` with `key` (none: empty).
std::string MakeToken(const std::string& header, const std::string& payload, const std::string& alg, const Key& key) {
  // The signature covers the encoded parts, not the JSON text, so the encoding has to come first.
  const std::string h = Base64Url(header), p = Base64Url(payload);
  Signature signature;
  // Without a key the signature stays empty and the token ends in a dot.
  if (key) signature = GetAlgorithm(alg)->Sign(h, p, key);
  return h + "." + p + "." + Base64Url(std::string(signature.begin(), signature.end()));
}

// Seconds since the epoch, moved by offset, as decimal text ready to be put into JSON.
std::string Now(long offset) { return std::to_string(static_cast<long>(std::time(nullptr)) + offset); }

// The three mandatory claims without the surrounding braces, so that a test can append further
// claims before closing the object.
const std::string kClaims = R"("uid":"u1","email":"a@b.c","tenantId":"t1")";

// Signs with HS256 and "secret" whatever the header says. A test of an odd header or payload
// therefore carries a genuine signature, and a refusal comes from the part under test.
std::string Hs256(const std::string& payload, const std::string& header = R"({"alg":"HS256","typ":"JWT"})") {
  return MakeToken(header, payload, "HS256", Secret("secret"));
}

// Decodes with the key "secret"; returns the error code (0 when accepted).
std::uint32_t Code(const std::string& token, const ValidationOptions& options = {}, const Key& key = Secret("secret")) {
  try {
    Decode(token, key, options);
    return 0;
  } catch (const Common::Error& e) {
    return e.GetCode();
  }
}

// Gives the whole error, for tests that look at its fields or its reason. An accepted token gives
// a default Common::Error, which the caller's expectations have to tell apart.
Common::Error ErrorOf(const std::string& token, const Key& key = Secret("secret")) {
  try {
    Decode(token, key, {});
  } catch (const Common::Error& e) {
    return e;
  }
  return {};
}

TEST(JwtDecodeTest, AcceptsAValidTokenAndReadsItsClaims) {
  // Covers the shapes a claim may take: scope repeats "b", which the set folds into one;
  // isMemberOf is an object of which the values are kept and the member names dropped; aud is a
  // single string that becomes a set of one. The unknown claim "extra" does not disturb decoding.
  const std::string payload = "{" + kClaims + R"(,"exp":)" + Now(3600) +
                              R"(,"name":"N\u00e9","sid":"s","impersonatorUid":"i","iamUserId":42,)"
                              R"("scope":["b","a","b"],"isMemberOf":{"y":"g2","x":"g1"},"aud":"svc",)"
                              R"("iss":"me","sub":"subj","iat":1000,"nbf":1,"extra":[1]})";
  std::unique_ptr<Token> token = Decode(Hs256(payload), Secret("secret"), {});
  EXPECT_EQ(token->uid, u"u1");
  EXPECT_EQ(token->email, u"a@b.c");
  EXPECT_EQ(token->tenantId, u"t1");
  EXPECT_EQ(token->name, u"N\u00e9");
  EXPECT_EQ(token->sid, u"s");
  EXPECT_EQ(token->impersonatorUid, u"i");
  EXPECT_EQ(token->iamUserId, 42u);
  EXPECT_EQ(token->scope, (std::set<Common::UString>{u"a", u"b"}));
  EXPECT_EQ(token->isMemberOf, (std::set<Common::UString>{u"g1", u"g2"}));
  EXPECT_EQ(token->aud, (std::set<Common::UString>{u"svc"}));
  EXPECT_EQ(token->iss, u"me");
  EXPECT_EQ(token->sub, u"subj");
  EXPECT_EQ(token->iat.ToTimeT(), 1000);
  EXPECT_EQ(token->nbf.ToTimeT(), 1);
  EXPECT_TRUE(token->exp.IsValid());

  // With just the mandatory claims, an absent time reads as invalid, not as the epoch, and an
  // absent number as 0.
  std::unique_ptr<Token> bare = Decode(Hs256("{" + kClaims + "}"), Secret("secret"), {});
  EXPECT_FALSE(bare->exp.IsValid());
  EXPECT_EQ(bare->iamUserId, 0u);
}

TEST(JwtDecodeTest, RefusedTokens) {
  const std::string valid = "{" + kClaims + R"(,"exp":)" + Now(3600) + "}";
  const std::string good = Hs256(valid);
  std::string flipped = good;
  // The third character from the end is chosen because all six of its bits belong to the
  // signature. A 32-byte signature takes 43 characters, and the last of them carries just four
  // useful bits, so a change there could decode to the same bytes. The replacement differs from
  // the present character in either case.
  flipped[flipped.size() - 3] = flipped[flipped.size() - 3] == 'A' ? 'B' : 'A';
  EvpPkeyPtr rsa = Testing::MakeRsaKey();
  const std::string publicPem = Testing::PublicKeyToPem(rsa.get());
  const Key rsaPublic = LoadKeyFromMemory(publicPem.data(), static_cast<std::int32_t>(publicPem.size()), PublicKeyPem);
  const Key publicAsSecret = Secret(publicPem);
  // The header claims RS256, but the signature is an HMAC keyed with the text of the public key.
  // Checked with the RSA key it fails as a signature; checked with the text as a secret it fails
  // because RS256 does not take an HMAC key.
  const std::string forged = MakeToken(R"({"alg":"RS256"})", valid, "HS256", publicAsSecret);
  const std::string none = Base64Url(R"({"alg":"none"})") + "." + Base64Url(valid) + ".";

  // Accepted tokens stand beside the refused ones to mark the borders. An unsigned name is refused
  // even when a key is given, and a null key is refused even for an unsigned token. A header that
  // names no algorithm, be it null, without "alg", or with a null or empty-array "alg", is
  // accepted here with an HS256 signature and an HMAC key, while an empty string as "alg" is
  // refused.
  struct Case {
    const char* what;
    // Two time claims sit near the top of the unsigned 64-bit range. 18446744073709551610 is 2^64
    // - 6, which would turn into -6 in a signed 64-bit number and make nbf look long past, so it
    // must be refused, not converted.
    std::string token;
    Key key;
    // The code Decode must throw, or 0 when the token is to be accepted. "alg None" expects
    // kErrorAlgorithm because that spelling is an unknown name, whereas "NONE" is known and is
    // refused later as malformed.
    std::uint32_t code;
  } cases[] = {
      {"valid", good, Secret("secret"), 0},
      {"alg none", none, Secret("secret"), kErrorMalformed},
      {"alg NONE", MakeToken(R"({"alg":"NONE"})", valid, "NONE", {}), Secret("secret"), kErrorMalformed},
      {"alg empty", MakeToken(R"({"alg":""})", valid, "", {}), Secret("secret"), kErrorMalformed},
      {"alg None", MakeToken(R"({"alg":"None"})", valid, "none", {}), Secret("secret"), kErrorAlgorithm},
      {"no key", good, Key(), kErrorInvalidKey},
      {"none without key", none, Key(), kErrorInvalidKey},
      {"other secret", good, Secret("other"), kErrorMalformed},
      {"HS256 with an RSA public key", good, rsaPublic, kErrorInvalidKey},
      {"RS256 signed with the public key as HMAC secret", forged, rsaPublic, kErrorMalformed},
      {"the same checked with that secret", forged, publicAsSecret, kErrorInvalidKey},
      {"flipped signature", flipped, Secret("secret"), kErrorMalformed},
      {"four parts", good + ".x", Secret("secret"), kErrorMalformed},
      {"two parts", good.substr(0, good.rfind('.')), Secret("secret"), kErrorMalformed},
      {"empty signature", good.substr(0, good.rfind('.') + 1), Secret("secret"), kErrorMalformed},
      {"plus sign", "+" + good, Secret("secret"), kErrorMalformed},
      {"slash", good.substr(0, 4) + "/" + good.substr(4), Secret("secret"), kErrorMalformed},
      {"expired", Hs256("{" + kClaims + R"(,"exp":)" + Now(-5) + "}"), Secret("secret"), kErrorExpired},
      {"not yet valid", Hs256("{" + kClaims + R"(,"nbf":)" + Now(60) + "}"), Secret("secret"), kErrorNotYetValid},
      {"exp beyond any date", Hs256("{" + kClaims + R"(,"exp":18446744073709551615})"), Secret("secret"),
       kErrorMalformed},
      {"nbf wrapping negative", Hs256("{" + kClaims + R"(,"nbf":18446744073709551610})"), Secret("secret"),
       kErrorMalformed},
      {"future iat", Hs256("{" + kClaims + R"(,"iat":)" + Now(3600) + "}"), Secret("secret"), 0},
      {"header array", Hs256(valid, "[1]"), Secret("secret"), kErrorMalformed},
      {"header null", Hs256(valid, "null"), Secret("secret"), 0},
      {"header without alg", Hs256(valid, R"({"typ":"JWT"})"), Secret("secret"), 0},
      {"alg null", Hs256(valid, R"({"alg":null})"), Secret("secret"), 0},
      {"alg empty array", Hs256(valid, R"({"alg":[]})"), Secret("secret"), 0},
      {"header not JSON", Hs256(valid, "{"), Secret("secret"), kErrorMalformed},
      {"payload string", Hs256(R"("x")"), Secret("secret"), kErrorMalformed},
      {"payload number", Hs256("5"), Secret("secret"), kErrorMalformed},
      {"payload deep", Hs256(std::string(5000, '[') + std::string(5000, ']')), Secret("secret"), kErrorMalformed},
      {"uid with zero", Hs256(R"({"uid":"admin\u0000x","email":"e","tenantId":"t"})"), Secret("secret"),
       kErrorMalformed},
      {"invalid UTF-8", Hs256("{\"uid\":\"\xff\",\"email\":\"e\",\"tenantId\":\"t\"}"), Secret("secret"),
       kErrorMalformed},
      {"uid true", Hs256(R"({"uid":true,"email":"e","tenantId":"t"})"), Secret("secret"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Code(c.token, {}, c.key), c.code);
  }
}

// Absent, null and empty all count as a missing mandatory claim. The claims are checked in a fixed
// order: the payload null lacks all three, and uid is the one reported.
TEST(JwtDecodeTest, MandatoryClaimsAreNamed) {
  struct Case {
    std::string payload;
    const char* field;
  } cases[] = {
      {R"({"email":"e","tenantId":"t"})", "uid"},
      {R"({"uid":"","email":"e","tenantId":"t"})", "uid"},
      {"null", "uid"},
      {R"({"uid":"u","tenantId":"t"})", "email"},
      {R"({"uid":"u","email":"e","tenantId":null})", "tenantId"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    Common::Error e = ErrorOf(Hs256(c.payload));
    EXPECT_EQ(e.GetCode(), kErrorMalformed);
    EXPECT_STREQ(e.GetTextField("field"), c.field);
    EXPECT_EQ(e.Describe(), u"The mandatory field is empty.");
  }
}

// A claim of the wrong type gives the general description on the outside and keeps the JSON error
// as its reason, so the caller can still find out what was wrong with the value. A negative
// iamUserId and an object inside aud count as wrong types too.
TEST(JwtDecodeTest, ClaimOfWrongJsonTypeCarriesTheLibraryText) {
  for (const char* payload : {R"({"uid":5,"email":"e","tenantId":"t"})", R"({"uid":"u","email":"e",
                               "tenantId":"t","exp":"soon"})",
                              R"({"uid":"u","email":"e","tenantId":"t","iamUserId":-1})",
                              R"({"uid":"u","email":"e","tenantId":"t","aud":[{"x":1}]})"}) {
    SCOPED_TRACE(payload);
    Common::Error e = ErrorOf(Hs256(payload));
    EXPECT_EQ(e.GetCode(), kErrorMalformed);
    EXPECT_EQ(e.Describe(), u"The JSON Web Token is malformed.");
    EXPECT_EQ(e.GetReason().GetCode(), kErrorJson);
    EXPECT_FALSE(e.GetReason().Describe().empty());
  }
}

// Leeway widens both ends of the validity period. A token that expired 5 seconds ago passes with a
// leeway of 30, and one that starts in 10 seconds fails with 5 but passes with 20.
TEST(JwtDecodeTest, TimesWithLeeway) {
  ValidationOptions options;
  const std::string expired = Hs256("{" + kClaims + R"(,"exp":)" + Now(-5) + "}");
  EXPECT_EQ(Code(expired, options), kErrorExpired);
  options.leeway = 30;
  EXPECT_EQ(Code(expired, options), 0u);
  const std::string early = Hs256("{" + kClaims + R"(,"nbf":)" + Now(10) + "}");
  options.leeway = 5;
  EXPECT_EQ(Code(early, options), kErrorNotYetValid);
  options.leeway = 20;
  EXPECT_EQ(Code(early, options), 0u);
  // The leeway goes back to its default, so that switching off checkTimes is the sole reason why
  // both tokens now pass.
  options = {};
  options.checkTimes = false;
  EXPECT_EQ(Code(expired, options), 0u);
  EXPECT_EQ(Code(early, options), 0u);
}

// Waits until the current second is between 50 and 700 ms old, so that a
// check made right after sees the same second with a few milliseconds past
// it. Returns that second.
long SettledSecond() {
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const long ms = now.tv_nsec / 1000000;
    if (ms >= 50 && ms <= 700) return static_cast<long>(now.tv_sec);
    // Sleeps to the 50 ms mark of this second or the next: at 20 ms it waits 30, at 800 ms it
    // waits 250 and arrives at 1050. The loop then reads the clock again, because a sleep may last
    // longer than asked.
    std::this_thread::sleep_for(std::chrono::milliseconds(ms < 50 ? 50 - ms : 1050 - ms));
  }
}

TEST(JwtDecodeTest, TimesAtTheExactBoundary) {
  // exp is seconds; now has milliseconds: exp equal to the current second is
  // already past by the milliseconds of now.
  const struct {
    const char* claim;
    // With the clock at s plus some milliseconds, exp = s has passed already, but a leeway of 1
    // moves the limit to s + 1 and the token passes. For nbf, s + 1 with leeway 1 is reached,
    // while s + 2 still lies ahead.
    long offset;  // seconds from the current second
    std::uint16_t leeway;
    std::uint32_t code;
  } cases[] = {
      {"exp", 1, 0, 0},
      {"exp", 0, 0, kErrorExpired},
      {"exp", -1, 0, kErrorExpired},
      {"exp", 0, 1, 0},
      {"exp", -1, 1, kErrorExpired},
      {"nbf", 0, 0, 0},
      {"nbf", -1, 0, 0},
      {"nbf", 1, 0, kErrorNotYetValid},
      {"nbf", 1, 1, 0},
      {"nbf", 2, 1, kErrorNotYetValid},
  };
  for (const auto& c : cases) {
    ValidationOptions options;
    options.leeway = c.leeway;
    // Taken anew for each case, right before signing and decoding. At least about 300 ms of the
    // second remain, and the expected codes hold as long as the check finishes within them.
    const long second = SettledSecond();
    const std::string token = Hs256("{" + kClaims + ",\"" + c.claim + "\":" + std::to_string(second + c.offset) + "}");
    EXPECT_EQ(Code(token, options), c.code) << c.claim << " now" << std::showpos << c.offset << " leeway " << c.leeway;
  }
}

TEST(JwtDecodeTest, NullInsideASetClaimIsTheEmptyText) {
  // A null element becomes the empty text, both in an array and as a value of the isMemberOf
  // object.
  std::unique_ptr<Token> token = Decode(
      Hs256("{" + kClaims + R"(,"scope":["a",null],"isMemberOf":{"g":null},"aud":[null,"x"]})"), Secret("secret"), {});
  EXPECT_EQ(token->scope, (std::set<Common::UString>{u"", u"a"}));
  EXPECT_EQ(token->isMemberOf, (std::set<Common::UString>{u""}));
  EXPECT_EQ(token->aud, (std::set<Common::UString>{u"", u"x"}));
  // A set holding only the empty text is not empty: it names no expected
  // audience.
  ValidationOptions options;
  options.audience = u"x";
  EXPECT_EQ(Code(Hs256("{" + kClaims + R"(,"aud":[null]})"), options), kErrorAudience);
  // A number inside a set is still refused.
  EXPECT_EQ(Code(Hs256("{" + kClaims + R"(,"scope":["a",1]})")), kErrorMalformed);
}

TEST(JwtDecodeTest, AudienceAndIssuer) {
  // An empty argument gives a token without the extra claim, and the comma is then left out too,
  // since the JSON would not parse with it.
  auto with = [](const std::string& claim) { return Hs256("{" + kClaims + (claim.empty() ? "" : "," + claim) + "}"); };
  ValidationOptions options;
  options.audience = u"A";
  EXPECT_EQ(Code(with(R"("aud":["B","C"])"), options), kErrorAudience);
  EXPECT_EQ(Code(with(R"("aud":["B","A"])"), options), 0u);
  EXPECT_EQ(Code(with(R"("aud":"A")"), options), 0u);
  EXPECT_EQ(Code(with(R"("aud":"B")"), options), kErrorAudience);
  // An empty or absent aud passes even though an audience is expected; the check applies once the
  // token names at least one. A single match in the set is enough.
  EXPECT_EQ(Code(with(R"("aud":[])"), options), 0u);
  EXPECT_EQ(Code(with(""), options), 0u);
  options = {};
  options.issuer = u"Issuer";
  // The issuer is compared with regard to case. A token without iss passes, as with the audience.
  EXPECT_EQ(Code(with(R"("iss":"issuer")"), options), kErrorIssuer);
  EXPECT_EQ(Code(with(R"("iss":"Issuer")"), options), 0u);
  EXPECT_EQ(Code(with(""), options), 0u);
}

TEST(JwtDecodeTest, Base64UrlParts) {
  EXPECT_TRUE(FromBase64("").empty());
  // Blanks, tabs and line ends are skipped anywhere in the text, leaving "SGVsbG8", which decodes
  // without its padding.
  const std::vector<std::uint8_t> hello = FromBase64(" SGV\tsbG8\r\n");
  EXPECT_EQ(std::string(hello.begin(), hello.end()), "Hello");
  // '_' and '-' stand for 63 and 62. The three characters give 18 bits, of which the first 16 make
  // the bytes FF EF and the last two are dropped.
  const std::vector<std::uint8_t> high = FromBase64("_-8");
  EXPECT_EQ(std::string(high.begin(), high.end()), "\xff\xef");
  // Padding is not required but is accepted.
  EXPECT_EQ(FromBase64("SGk=").size(), 2u);
  // The characters of standard Base64, a byte above 0x7F and a stray symbol must raise an error,
  // not be skipped as white space is.
  for (const char* bad : {"SG+k", "SG/k", "S\x80Gk", "S*"}) {
    SCOPED_TRACE(bad);
    try {
      FromBase64(bad);
      ADD_FAILURE();
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), kErrorMalformed);
    }
  }
  // White space inside a token's parts is skipped when decoding; the
  // signature covers the parts as they stand.
  std::string header = Base64Url(R"({"alg":"HS256"})");
  header.insert(3, " \t");
  const std::string payload = Base64Url("{" + kClaims + "}");
  const Signature signature = GetAlgorithm("HS256")->Sign(header, payload, Secret("secret"));
  const std::string token = header + "." + payload + "." + Base64Url(std::string(signature.begin(), signature.end()));
  EXPECT_EQ(Code(token), 0u);
}

}  // namespace
}  // namespace Network::JWT
