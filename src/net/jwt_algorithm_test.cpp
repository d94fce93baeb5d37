/*
 * Tests how an algorithm name becomes an object that signs and verifies, and which keys that
 * object takes. A key is loaded from a secret or from PEM text and handed to Sign, and the
 * signature goes back into Verify with the matching key, changed input or a key of another family.
 * Two outcomes are kept apart throughout: a signature that does not match makes Verify return
 * false, while an unsuitable name or key throws Common::Error with a code.
 */
#include "net/jwt_algorithm.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <string>

#include "common/error.h"
#include "net/certificate_test_util.h"

namespace Network::JWT {
namespace {

// Passes when f throws Common::Error with this code. Returning normally is recorded as a failure,
// and an exception of another type is not caught here, so it ends the calling test.
template <typename F>
void ExpectCode(F f, std::uint32_t code) {
  try {
    f();
    ADD_FAILURE() << "no error thrown, expected " << std::hex << code;
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), code);
  }
}

// The length travels with the pointer, so a zero byte inside the secret would count as part of it.
Key Secret(const std::string& secret) {
  return LoadKeyFromMemory(secret.data(), static_cast<std::int32_t>(secret.size()), HmacSecret);
}
Key FromPem(const std::string& pem, KeyKind kind) {
  return LoadKeyFromMemory(pem.data(), static_cast<std::int32_t>(pem.size()), kind);
}

// The family prefix and the digest number must both be known, and letter case does not matter for
// them. The unsigned name is stricter: "none" and "NONE" are accepted, but the mixed "None" is
// refused.
TEST(JwtAlgorithmTest, NamesSelectFamilyAndDigest) {
  for (const char* name : {"HS256", "hs256", "hS256", "HS384", "HS512", "RS256", "rs384", "ES256", "es512"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(GetAlgorithm(name), nullptr);
  }
  for (const char* name : {"HS1", "HX256", "XS256", "HS999", "None", "AS256"}) {
    SCOPED_TRACE(name);
    ExpectCode([&] { GetAlgorithm(name); }, kErrorAlgorithm);
  }
  // Five characters, as long as "HS256", but with zero bytes in place of the last two digits. The
  // name must be judged over its whole length, not up to the first zero.
  ExpectCode([] { GetAlgorithm(std::string_view("HS1\0\0", 5)); }, kErrorAlgorithm);
  for (const char* name : {"", "none", "NONE"}) {
    SCOPED_TRACE(name);
    auto none = GetAlgorithm(name);
    EXPECT_TRUE(IsUnsignedAlgorithm(name));
    // An unsigned algorithm ignores the key and yields an empty signature, which Verify then
    // accepts without a key.
    EXPECT_TRUE(none->Sign("h", "p", Secret("k")).empty());
    EXPECT_TRUE(none->Verify("h", "p", {}, {}));
  }
}

TEST(JwtAlgorithmTest, HmacSignsAndVerifies) {
  const std::string secret = "secret";
  Signature signature = GetAlgorithm("HS256")->Sign("header", "payload", Secret(secret));
  unsigned char expected[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const std::string input = "header.payload";
  // The expected value is computed directly with OpenSSL, which pins the signed input to header,
  // dot, payload. A round trip through Sign and Verify alone would not notice a different
  // separator.
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), expected, &length);
  EXPECT_EQ(signature, Signature(expected, expected + length));

  auto hs256 = GetAlgorithm("HS256");
  EXPECT_TRUE(hs256->Verify("header", "payload", signature, Secret(secret)));
  EXPECT_FALSE(hs256->Verify("header", "payload", signature, Secret("other")));
  Signature changed = signature;
  // One flipped bit keeps the length at 32 bytes, so this reaches the comparison of contents; the
  // 31-byte and empty signatures below cover the length.
  changed[5] ^= 1;
  EXPECT_FALSE(hs256->Verify("header", "payload", changed, Secret(secret)));
  Signature shorter(signature.begin(), signature.end() - 1);
  EXPECT_FALSE(hs256->Verify("header", "payload", shorter, Secret(secret)));
  EXPECT_FALSE(hs256->Verify("header", "payload", {}, Secret(secret)));
}

TEST(JwtAlgorithmTest, RsaAndEcSignAndVerifyWithTheirOwnKeys) {
  EvpPkeyPtr rsa = Testing::MakeRsaKey();
  EvpPkeyPtr ec = Testing::MakeEcKey();
  struct Case {
    const char* alg;
    // Borrowed from rsa and ec above, which must outlive the table. ES256 and ES384 share one EC
    // key, so the digest is not tied to a particular curve.
    EVP_PKEY* key;
  } cases[] = {{"RS256", rsa.get()}, {"RS512", rsa.get()}, {"ES256", ec.get()}, {"ES384", ec.get()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alg);
    auto algorithm = GetAlgorithm(c.alg);
    Key privateKey = FromPem(Testing::PrivateKeyToPem(c.key), PrivateKeyPem);
    Key publicKey = FromPem(Testing::PublicKeyToPem(c.key), PublicKeyPem);
    X509Ptr certificate = Testing::MakeCertificate(c.key, "jwt");
    Key certificateKey = FromPem(Testing::ToPem(certificate.get()), CertificatePem);
    // The certificate was made for the same key pair, so the key taken out of it must equal the
    // public key loaded directly.
    EXPECT_EQ(EVP_PKEY_eq(certificateKey.get(), publicKey.get()), 1);

    Signature signature = algorithm->Sign("h", "p", privateKey);
    EXPECT_TRUE(algorithm->Verify("h", "p", signature, publicKey));
    EXPECT_TRUE(algorithm->Verify("h", "p", signature, certificateKey));
    EXPECT_FALSE(algorithm->Verify("h", "q", signature, publicKey));
    // This spoils the signature in place, so the checks that need the valid one have to come
    // before it.
    signature.back() ^= 1;
    EXPECT_FALSE(algorithm->Verify("h", "p", signature, publicKey));
  }
}

// A key of the wrong family must raise kErrorInvalidKey. A plain false from Verify would look like
// a bad signature and hide the wrong key. The null key counts as unsuitable too.
TEST(JwtAlgorithmTest, KeysOfAnotherFamilyAreRefused) {
  EvpPkeyPtr rsa = Testing::MakeRsaKey();
  EvpPkeyPtr ec = Testing::MakeEcKey();
  Key rsaPublic = FromPem(Testing::PublicKeyToPem(rsa.get()), PublicKeyPem);
  Key rsaPrivate = FromPem(Testing::PrivateKeyToPem(rsa.get()), PrivateKeyPem);
  Key ecPublic = FromPem(Testing::PublicKeyToPem(ec.get()), PublicKeyPem);
  Key hmac = Secret("secret");
  ExpectCode([&] { GetAlgorithm("HS256")->Sign("h", "p", rsaPrivate); }, kErrorInvalidKey);
  ExpectCode([&] { GetAlgorithm("HS256")->Verify("h", "p", {1, 2}, rsaPublic); }, kErrorInvalidKey);
  ExpectCode([&] { GetAlgorithm("RS256")->Verify("h", "p", {1, 2}, hmac); }, kErrorInvalidKey);
  ExpectCode([&] { GetAlgorithm("ES256")->Verify("h", "p", {1, 2}, hmac); }, kErrorInvalidKey);
  ExpectCode([&] { GetAlgorithm("ES256")->Verify("h", "p", {1, 2}, rsaPublic); }, kErrorInvalidKey);
  ExpectCode([&] { GetAlgorithm("RS256")->Verify("h", "p", {1, 2}, ecPublic); }, kErrorInvalidKey);
  ExpectCode([&] { GetAlgorithm("RS256")->Verify("h", "p", {1, 2}, Key()); }, kErrorInvalidKey);
  ExpectCode([&] { GetAlgorithm("RS256")->Sign("h", "p", hmac); }, kErrorInvalidKey);
  // An RSA signature made under an ES name still needs an EC key.
  Signature rsaSignature = GetAlgorithm("RS256")->Sign("h", "p", rsaPrivate);
  ExpectCode([&] { GetAlgorithm("ES256")->Verify("h", "p", rsaSignature, rsaPublic); }, kErrorInvalidKey);
}

TEST(JwtKeyTest, LoadKeyFromMemoryRefusesWhatIsNoKey) {
  // The kind None means that no key is wanted: the result is null and nothing is thrown, even
  // though there is data.
  EXPECT_EQ(LoadKeyFromMemory("x", 1, None), nullptr);
  ExpectCode([] { LoadKeyFromMemory("", 0, HmacSecret); }, kErrorInvalidKey);
  ExpectCode([] { LoadKeyFromMemory("x", -1, HmacSecret); }, kErrorInvalidKey);
  // A value outside the named kinds must be refused as well, not fall through to one of the
  // loaders.
  ExpectCode([] { LoadKeyFromMemory("x", 1, static_cast<KeyKind>(5)); }, kErrorInvalidKey);
  for (KeyKind kind : {PublicKeyPem, CertificatePem, PrivateKeyPem}) {
    ExpectCode([&] { LoadKeyFromMemory("no pem", 6, kind); }, kErrorInvalidKey);
  }
  Key secret = Secret("secret");
  EXPECT_EQ(EVP_PKEY_is_a(secret.get(), "HMAC"), 1);

  // An encrypted private key is refused; nothing prompts for a pass phrase.
  EvpPkeyPtr ec = Testing::MakeEcKey();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  char passphrase[] = "pass";
  // With no callback given, OpenSSL takes the last argument as the zero-terminated pass phrase.
  // The assertion stops the test here if writing fails, since an empty buffer would be refused
  // below for the wrong reason.
  ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(bio.get(), ec.get(), EVP_aes_128_cbc(), nullptr, 0, nullptr, passphrase), 1);
  char* data = nullptr;
  // data points into the memory owned by bio, so bio must stay alive until the key has been
  // loaded.
  long length = BIO_get_mem_data(bio.get(), &data);
  ExpectCode([&] { LoadKeyFromMemory(data, static_cast<std::int32_t>(length), PrivateKeyPem); }, kErrorInvalidKey);
}

}  // namespace
}  // namespace Network::JWT
