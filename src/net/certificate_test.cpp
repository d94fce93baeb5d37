/*
 * Checks the certificate and key objects, their chains and ConvertTime against values worked out
 * apart from them: encodings made by the helpers, a direct SHA-1 and times counted in seconds.
 * Tests of an object with an EC key start from a Fixture, which makes a new key and certificate
 * and builds the object from their DER bytes, so a chain changed in one test cannot reach another.
 * Expected failures go through Thrown, or through ExpectThrown when the error's text does not
 * matter.
 */
#include "net/certificate.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>

#include "common/error.h"
#include "common/utf8.h"
#include "net/certificate_test_util.h"
#include "net/ssl_utils.h"

namespace Network {
namespace {

// Hands the caught error back so that callers can look at its text. A wrong code only records a
// failure and the error is still returned; when nothing is thrown, a failure is recorded and a
// default error returned.
template <typename F>
Common::Error Thrown(F f, std::uint32_t code) {
  try {
    f();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), code);
    return e;
  }
  ADD_FAILURE() << "no error thrown";
  return {};
}

// The same where only the code matters.
template <typename F>
void ExpectThrown(F f, std::uint32_t code) {
  IgnoreError(Thrown(f, code));
}

std::string Narrow(const Common::UString& text) { return Common::ConvertToUtf8(text); }

// An object holding an EC certificate and its private key.
struct Fixture {
  // Members are initialised in this order and the later ones build on the earlier ones, so they
  // cannot be rearranged freely.
  EvpPkeyPtr key = Testing::MakeEcKey();
  X509Ptr certificate = Testing::MakeCertificate(key.get(), "device", "99991231235959Z");
  Bytes der = Testing::ToDer(certificate.get());
  Bytes keyDer = Testing::PrivateKeyToDer(key.get());
  std::unique_ptr<KeyData> keyData = CreateKeyData(keyDer.data(), keyDer.size(), 6);
  std::unique_ptr<CertificateObject> object = CreateCertificateObject(der.data(), der.size(), *keyData);
};

TEST(KeyDataTest, HoldsKeyTypeAndDerBytes) {
  EXPECT_EQ(CreateKeyData(nullptr, 0, 1), nullptr);
  const std::uint8_t bytes[] = {0x30, 0x02, 0x05, 0x00};
  // Four bytes are no private key, yet this succeeds: KeyData only stores them, and decoding waits
  // until CreateCertificateObject.
  std::unique_ptr<KeyData> key = CreateKeyData(bytes, sizeof bytes, 1);
  ASSERT_TRUE(key);
  Bytes all, der;
  key->ExportAll(all);
  // The type 1 takes four bytes, lowest first, and the DER bytes follow: 4 + 4 = 8.
  EXPECT_EQ(all, (Bytes{1, 0, 0, 0, 0x30, 0x02, 0x05, 0x00}));
  EXPECT_TRUE(key->ExportDer(der));
  EXPECT_EQ(der, (Bytes{0x30, 0x02, 0x05, 0x00}));
  EXPECT_EQ(key->GetKeyType(), 1u);
}

TEST(CertificateObjectTest, RefusesBytesThatAreNoCertificateOrKey) {
  Fixture f;
  const std::uint8_t junk[] = {1, 2, 3};
  Common::Error e = Thrown([&] { CreateCertificateObject(junk, sizeof junk, *f.keyData); }, kErrorSsl);
  // rfind with position 0 tests for a prefix; what follows the line break is not compared.
  EXPECT_EQ(Narrow(e.Describe()).rfind("CertDeserializer: failed restore certificate from DER data!: \n", 0), 0u);
  std::unique_ptr<KeyData> badKey = CreateKeyData(junk, sizeof junk, 6);
  e = Thrown([&] { CreateCertificateObject(f.der.data(), f.der.size(), *badKey); }, kErrorSsl);
  EXPECT_EQ(Narrow(e.Describe()).rfind("KeyDeserializer: failed restore private key from DER data!: \n", 0), 0u);
  ExpectThrown([&] { f.object->AddToChain(junk, sizeof junk); }, kErrorSsl);
}

TEST(CertificateObjectTest, ExportsDerAndPem) {
  Fixture f;
  // The two bytes already there must vanish: GetCertificate replaces the content of out and does
  // not append.
  Bytes out{9, 9};
  f.object->GetCertificate(out, kFormatDer);
  EXPECT_EQ(out, f.der);
  f.object->GetCertificate(out, kFormatPem);
  EXPECT_EQ(std::string(out.begin(), out.end()),
            Testing::ToPem(f.certificate.get()) + Testing::PrivateKeyToPem(f.key.get()));
  ExpectThrown([&] { f.object->GetCertificate(out, 2); }, kErrorCertificateExport);
}

TEST(CertificateObjectTest, NamesThumbprintAndExtensions) {
  Fixture f;
  EXPECT_EQ(Narrow(f.object->GetDisplayName()), "/CN=device/O=Veltora Test");
  EXPECT_EQ(Narrow(f.object->GetSubjectName()), "/CN=device/O=Veltora Test");
  EXPECT_EQ(Narrow(f.object->GetIssuerName()), "/CN=device/O=Veltora Test");
  EXPECT_TRUE(f.object->IsSelfIssued());
  // Holds although there is a private key, so this is not the opposite of HasPrivateKey.
  EXPECT_TRUE(f.object->KeyTypeIsNone());
  EXPECT_FALSE(f.object->KeyTypeIs9Or10());
  EXPECT_TRUE(f.object->HasPrivateKey());

  Bytes thumbprint;
  f.object->GetThumbprint(thumbprint);
  unsigned char sha1[SHA_DIGEST_LENGTH];
  SHA1(f.der.data(), f.der.size(), sha1);
  EXPECT_EQ(thumbprint, Bytes(sha1, sha1 + SHA_DIGEST_LENGTH));

  // The entry already there shows that GetExtensions appends: 1 + 2 gives 3, with the new ones at
  // indexes 1 and 2.
  std::vector<std::pair<std::string, std::string>> extensions{{"old", "x"}};
  EXPECT_TRUE(f.object->GetExtensions(extensions));
  ASSERT_EQ(extensions.size(), 3u);
  EXPECT_EQ(extensions[1].first, "basicConstraints");
  EXPECT_EQ(extensions[1].second, "\x01\x01\xff");  // the BOOLEAN TRUE inside the SEQUENCE
  EXPECT_EQ(extensions[2].first, "keyUsage");

  EvpPkeyPtr other = Testing::MakeEcKey();
  // Signed with the fixture's key but naming CN=Issuer, not the fixture's subject CN=device:
  // AddToChain takes it without a matching name.
  X509Ptr issued = Testing::MakeCertificate(other.get(), "leaf", "20991231235959Z", f.key.get());
  Bytes issuedDer = Testing::ToDer(issued.get());
  f.object->AddToChain(issuedDer.data(), issuedDer.size());
  auto chain = f.object->GetChain();
  ASSERT_TRUE(chain->IsValid());
  EXPECT_FALSE(chain->Get()->IsSelfIssued());
  EXPECT_EQ(Narrow(chain->Get()->GetIssuerName()), "/CN=Issuer");
}

TEST(CertificateObjectTest, PrivateKeyRoundTripAndMissingKeyOrStore) {
  Fixture f;
  std::unique_ptr<KeyData> key = f.object->GetPrivateKey();
  EXPECT_EQ(key->GetKeyType(), 6u);
  Bytes der;
  ASSERT_TRUE(key->ExportDer(der));
  EXPECT_EQ(der, f.keyDer);
  ExpectThrown([&] { f.object->Path(); }, kErrorNoCertificateStore);

  // The object's own certificate goes in as DER bytes alone, so the chain member has no key
  // although the object has one.
  f.object->AddToChain(f.der.data(), f.der.size());
  auto chain = f.object->GetChain();
  ASSERT_TRUE(chain->IsValid());
  CertificateObject* member = chain->Get();
  ASSERT_NE(member, nullptr);
  EXPECT_EQ(chain->Get(), member);  // made once per position
  EXPECT_FALSE(member->HasPrivateKey());
  ExpectThrown([&] { member->GetPrivateKey(); }, kErrorNoPrivateKey);
  chain->Next();
  EXPECT_FALSE(chain->IsValid());
  EXPECT_EQ(chain->Get(), nullptr);
}

TEST(CertificateObjectTest, CloneKeepsCertificateAndKeyButNotChain) {
  Fixture f;
  // Filled before cloning; otherwise the empty chain of the copy would prove nothing.
  f.object->AddToChain(f.der.data(), f.der.size());
  std::unique_ptr<CertificateObject> copy = f.object->Clone();
  Bytes der;
  copy->GetCertificate(der, kFormatDer);
  EXPECT_EQ(der, f.der);
  ASSERT_TRUE(copy->HasPrivateKey());
  Bytes keyDer;
  copy->GetPrivateKey()->ExportDer(keyDer);
  EXPECT_EQ(keyDer, f.keyDer);
  EXPECT_FALSE(copy->GetChain()->IsValid());
  EXPECT_TRUE(f.object->GetChain()->IsValid());
}

TEST(CertificateObjectTest, RsaKeysWork) {
  EvpPkeyPtr key = Testing::MakeRsaKey();
  X509Ptr certificate = Testing::MakeCertificate(key.get(), "rsa");
  Bytes der = Testing::ToDer(certificate.get());
  Bytes keyDer = Testing::PrivateKeyToDer(key.get());
  // Passed in as type 2 and reported as 1 below, so the reported type is not simply the one given.
  // The key data is a temporary that is gone after this statement, so the object must not refer to
  // it later.
  auto object = CreateCertificateObject(der.data(), der.size(), *CreateKeyData(keyDer.data(), keyDer.size(), 2));
  EXPECT_EQ(object->GetPrivateKey()->GetKeyType(), 1u);
}

std::int64_t Time(int type, const char* text) {
  return ConvertTime(type, reinterpret_cast<const unsigned char*>(text), std::strlen(text));
}

TEST(ConvertTimeTest, GregorianMillisecondsInUtc) {
  // 9999-12-31 23:59:59 is day 2932896 after 1970-01-01.
  const std::int64_t end = (2932896LL * 86400 + 23 * 3600 + 59 * 60 + 59) * 1000;
  EXPECT_EQ(Time(V_ASN1_GENERALIZEDTIME, "99991231235959Z"), end);
  EXPECT_EQ(Time(V_ASN1_GENERALIZEDTIME, "99991231235959"), end);  // no zone: same reading
  // Applying +0200 would give a value 7200000 ms lower, and .123 one 123 ms higher; both are
  // skipped.
  EXPECT_EQ(Time(V_ASN1_GENERALIZEDTIME, "99991231235959.123+0200"), end);
  EXPECT_EQ(Time(V_ASN1_UTCTIME, "700101000000Z"), 0);
  // Year 49 becomes 2049 and year 50 becomes 1950, the two sides of the limit.
  EXPECT_EQ(Time(V_ASN1_UTCTIME, "491231235959Z"), 2524607999LL * 1000);   // 2049-12-31
  EXPECT_EQ(Time(V_ASN1_UTCTIME, "500101000000Z"), -631152000LL * 1000);   // 1950-01-01
  EXPECT_EQ(Time(V_ASN1_UTCTIME, "0001010000Z"), 946684800LL * 1000);      // no seconds
  EXPECT_EQ(Time(V_ASN1_UTCTIME, "000229120000Z"), (951825600LL) * 1000);  // leap day 2000
  // In order: month 13, month 0, an hour without minutes, and a letter among the digits.
  for (const char* bad : {"001301000000Z", "000001000000Z", "00010100Z", "0a0101000000Z"}) {
    SCOPED_TRACE(bad);
    ExpectThrown([&] { Time(V_ASN1_UTCTIME, bad); }, kErrorConvertTime);
  }
  ExpectThrown([&] { Time(V_ASN1_GENERALIZEDTIME, "2000010100Z"); }, kErrorConvertTime);
  ExpectThrown([&] { Time(V_ASN1_OCTET_STRING, "20000101000000Z"); }, kErrorConvertTime);
}

TEST(ConvertTimeTest, CertificateValidity) {
  Fixture f;
  std::int64_t notBefore = 0, notAfter = 0;
  f.object->GetValidity(notBefore, notAfter);
  EXPECT_EQ(notBefore, 1577836800LL * 1000);  // 2020-01-01, GeneralizedTime before 2050 is stored as UTCTime
  EXPECT_EQ(notAfter, Time(V_ASN1_GENERALIZEDTIME, "99991231235959Z"));
}

}  // namespace
}  // namespace Network
