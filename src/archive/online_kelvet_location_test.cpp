/*
 * Tests the cloud location against a local folder store and a fake access data provider, so that
 * no network takes part. The provider hands out access data with a front-end address and a
 * certificate storage: building a location uses the address, and registering it makes the engine
 * call back for a certificate, which the fake storage answers or refuses. The fakes count what
 * they are asked and a trace capture collects what is logged, and the cases compare both with the
 * outcome. The store is installed through a free function and not on the Api, so the fixture puts
 * it in place before a test builds a location and takes it away afterwards.
 */
#include "archive/online_kelvet_location.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <vector>

#include "archive/archive_errors.h"
#include "archive/archive_session_test_util.h"
#include "common/utf8.h"
#include "concurrency/trace_capture_test_util.h"
#include "file/temp_dir_test_util.h"
#include "net/ssl_utils.h"
#include "platform/kelvet/cloud.h"

namespace ArchiveServer {
namespace {

using Kelvet::TevlrClient::Remote::CertificateOutput;
using Kelvet::TevlrClient::Remote::kRenewalFailed;

// A self-signed P-256 certificate with its private key, as DER.
struct TestCertificate {
  Network::Bytes certificate;
  Network::Bytes key;
  std::uint32_t keyType = 0;

  // Encodes certificate and key to bytes and frees the OpenSSL objects, so nothing of OpenSSL
  // outlives the constructor and the tests can compare byte for byte.
  TestCertificate() {
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    X509* x509 = X509_new();
    // X.509 counts versions from zero: 2 stands for v3.
    X509_set_version(x509, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x509), 1);
    X509_gmtime_adj(X509_getm_notBefore(x509), 0);
    X509_gmtime_adj(X509_getm_notAfter(x509), 3600);
    X509_set_pubkey(x509, pkey);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x509), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("cloud test"), -1, -1, 0);
    // Issuer equals subject and the certificate's own key signs it, which makes it self-signed.
    // Signing comes after the fields are set, since the signature covers them.
    X509_set_issuer_name(x509, X509_get_subject_name(x509));
    X509_sign(x509, pkey, EVP_sha256());
    // Given a null pointer, i2d_X509 allocates the buffer itself and returns its length;
    // OPENSSL_free releases it.
    unsigned char* out = nullptr;
    int length = i2d_X509(x509, &out);
    certificate.assign(out, out + length);
    OPENSSL_free(out);
    // Back to null, or i2d_PrivateKey would write into the buffer just freed.
    out = nullptr;
    length = i2d_PrivateKey(pkey, &out);
    key.assign(out, out + length);
    OPENSSL_free(out);
    keyType = Network::EVP2KeyType(EVP_PKEY_EC);
    X509_free(x509);
    EVP_PKEY_free(pkey);
  }

  // Builds a new object from the stored bytes at each call, since GetCertificate hands ownership
  // to its caller.
  std::unique_ptr<Network::CertificateObject> Make() const {
    auto keyData = Network::CreateKeyData(key.data(), key.size(), keyType);
    return Network::CreateCertificateObject(certificate.data(), certificate.size(), *keyData);
  }
};

// A certificate object without a private key.
class KeylessCertificate final : public Network::CertificateObject {
 public:
  std::unique_ptr<CertificateObject> Clone() const override { return std::make_unique<KeylessCertificate>(); }
  Common::UString GetDisplayName() const override { return u"keyless"; }
  bool KeyTypeIsNone() const override { return true; }
  bool IsSelfIssued() const override { return true; }
  bool KeyTypeIs9Or10() const override { return false; }
  // KeyTypeIsNone, this answer and the null of GetPrivateKey have to agree, so that the location
  // finds no key whichever of them it asks.
  bool HasPrivateKey() const override { return false; }
  std::unique_ptr<Network::KeyData> GetPrivateKey() const override { return nullptr; }
  Common::UString Path() const override { return u""; }
  // These bytes are no DER certificate. That is enough, because the renewal is expected to fail
  // for the missing key.
  void GetCertificate(Network::Bytes& out, int) const override { out.assign({1, 2, 3}); }
  Common::UString GetIssuerName() const override { return u""; }
  Common::UString GetSubjectName() const override { return u""; }
  void GetValidity(std::int64_t& notBefore, std::int64_t& notAfter) const override { notBefore = notAfter = 0; }
  void GetThumbprint(Network::Bytes& out) const override { out.clear(); }
  bool GetExtensions(std::vector<std::pair<std::string, std::string>>&) const override { return false; }
  std::unique_ptr<Network::CertIterator<CertificateObject>> GetChain() const override { return nullptr; }
  void AddToChain(const std::uint8_t*, std::size_t) override {}
};

// Records the renewal codes; its certificate requests can be made to fail.
class FakeStorage final : public Tevlar::Client::CertificateStorage {
 public:
  explicit FakeStorage(const TestCertificate& certificate) : certificate_(certificate) {}
  std::unique_ptr<Network::CertificateObject> GetCertificate() override {
    // Counted before a failure is thrown, so refused requests count as well.
    ++certificateCalls;
    // Failures are used up from the front, one a call, and once none is left the calls succeed.
    // With {dropped} the first call throws and the second returns a certificate. The entry is
    // erased before the throw, as nothing after it would run.
    if (!failures.empty()) {
      Common::Error failure = failures.front();
      failures.erase(failures.begin());
      Common::ThrowError(failure);
    }
    if (keyless) return std::make_unique<KeylessCertificate>();
    return certificate_.Make();
  }
  // Only the code is kept; the certificate stays the same, so renewed and cached answers compare
  // with the same bytes.
  void Renew(int reason) override { renewals.push_back(reason); }

  std::vector<int> renewals;
  int certificateCalls = 0;
  bool keyless = false;
  std::vector<Common::Error> failures;

 private:
  // Held by reference: the certificate must outlive the storage, which lives as long as the
  // provider's access data.
  const TestCertificate& certificate_;
};

// Hands out the same access data object from both calls but counts them apart, so that a test can
// tell a renewal that used the cached data from one that refreshed it.
class FakeProvider final : public AccessDataProvider {
 public:
  explicit FakeProvider(std::shared_ptr<FakeStorage> storage, std::string host = "fes.example", int port = 443)
      : data_(std::make_shared<Backup::Online::TevlarAccessData>()) {
    data_->FesHost = std::move(host);
    data_->FesPort = port;
    data_->CertificateStorage = std::move(storage);
  }
  std::shared_ptr<Backup::Online::TevlarAccessData> GetAccessData(const std::shared_ptr<Tracer>&) override {
    ++gets;
    return data_;
  }
  std::shared_ptr<Backup::Online::TevlarAccessData> Refresh(const std::shared_ptr<Tracer>&) override {
    ++refreshes;
    return data_;
  }
  int gets = 0;
  int refreshes = 0;

 private:
  std::shared_ptr<Backup::Online::TevlarAccessData> data_;
};

class OnlineLocationTest : public ::testing::Test {
 protected:
  OnlineLocationTest() {
    vqn_process* process = nullptr;
    // EXPECT and not ASSERT, because the ASSERT macros return from the function, which a
    // constructor does not allow.
    EXPECT_EQ(vqn_process_alloc(&process), 0);
    errors_ = Kelvet::CreateErrorFactory();
    api_ = Kelvet::Remote::Api::Create(errors_, process);
    Kelvet::SetCloudStore(Kelvet::MakeLocalCloudStore(dir_.Path()));
  }
  // The store works in the folder of dir_. Members are destroyed after this body, so the store is
  // taken away while the folder still exists.
  ~OnlineLocationTest() override { Kelvet::SetCloudStore(nullptr); }

  // Goes through the factory, so registration and its single retry are part of the test. Tests of
  // RenewCertificate alone build the location themselves.
  std::shared_ptr<ArchiveLocation> Create(const std::shared_ptr<AccessDataProvider>& provider) {
    return CreateOnlineKelvetLocation(api_, errors_, u"/mobileV3", Testing::SessionTest::MakeScheme(2), tracer_,
                                      provider);
  }
  // Answers each captured text that contains the part, in order of capture. Callers check the
  // number of hits, so a line traced twice fails as well as a missing one.
  static std::vector<std::u16string> TextsWith(AppBackup::Testing::TraceCapture& capture, const std::u16string& part) {
    std::vector<std::u16string> found;
    for (const auto& traced : capture.Texts()) {
      if (traced.text.find(part) != std::u16string::npos) found.push_back(traced.text);
    }
    return found;
  }

  TestTempDir dir_;
  TestCertificate certificate_;
  std::shared_ptr<Kelvet::ErrorFactory> errors_;
  std::shared_ptr<Kelvet::Remote::Api> api_;
  std::shared_ptr<Tracer> tracer_ = CreateArchiveTracer("cloud");
};

// The front-end address "host:port" names the storage the location reaches:
// the local store keeps each host's directories in a folder of that name.
TEST_F(OnlineLocationTest, ArchivesLieBelowTheLocationPathOfTheFrontEndAddress) {
  auto storage = std::make_shared<FakeStorage>(certificate_);
  auto provider = std::make_shared<FakeProvider>(storage, "fes.example", 443);
  auto location = Create(provider);
  // Host fes.example, port 443 and path /mobileV3 give fes.example:443/mobileV3. The archive file
  // expected there shows that all three reached the store.
  std::filesystem::create_directories(dir_.Path() + "/fes.example:443/mobileV3");
  // The test keeps no handle: the opened archive is a temporary, let go at the end of the
  // statement, before the file is looked for.
  location->Open(u"phone", u"", kOpenForWriting)->SetMeta(MetaId::DisplayName, u"x");
  EXPECT_TRUE(std::filesystem::exists(dir_.Path() + "/fes.example:443/mobileV3/phone.orkx"));
  std::vector<Common::UString> names;
  location->ListArchives(u"", names);
  // The name is listed without the .orkx ending that the file carries.
  EXPECT_EQ(names, std::vector<Common::UString>{u"phone"});
  // Registering asked for the certificate with the cached access data only.
  EXPECT_EQ(storage->renewals, std::vector<int>{});
  EXPECT_EQ(provider->refreshes, 0);
}

// Calls the renewal directly on a location that was never registered, so that no request of the
// engine adds to the counts. Each case has its own storage and provider.
TEST_F(OnlineLocationTest, EachReasonRenewsWithItsCodeAndHandsTheCertificateToTheEngine) {
  struct Case {
    int reason;
    std::vector<int> renewals;  // none: the cached access data is used
    bool asserts;
  };
  // The three certificate reasons in the middle of the list have codes of their own, 0, 1 and 2.
  // The last three rows, two named reasons and a number without a name, fall back to code 0 and
  // are also traced as unknown.
  const Case cases[] = {
      {VQN_ERR_NOT_FOUND, {}, false},
      {VQN_ERR_SSL_CERTIFICATE_EXPIRED, {0}, false},
      {VQN_ERR_SSL_CERTIFICATE_REVOKED, {1}, false},
      {VQN_ERR_SSL_UNKNOWN_CA, {2}, false},
      {VQN_ERR_INVALID, {0}, true},
      {VQN_ERR_PEER_CERTIFICATE_REJECTED, {0}, true},
      {12345, {0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    auto storage = std::make_shared<FakeStorage>(certificate_);
    auto provider = std::make_shared<FakeProvider>(storage);
    auto location = std::make_shared<OnlineKelvetLocation>(api_, errors_, provider, u"/mobileV3",
                                                           Testing::SessionTest::MakeScheme(2), tracer_);
    // Starts after the location is built, so the counts below cover this one renewal.
    AppBackup::Testing::TraceCapture capture;
    std::uint8_t* cert = nullptr;
    std::uint8_t* key = nullptr;
    std::uint32_t certSize = 0, keySize = 0, keyType = 0;
    EXPECT_EQ(location->RenewCertificate(c.reason, CertificateOutput{&cert, &certSize, &key, &keySize, &keyType}), 0);
    // For VQN_ERR_SSL_UNKNOWN_CA the storage sees {2}, the provider one refresh and only the get
    // of the constructor. For VQN_ERR_NOT_FOUND nothing is renewed or refreshed, and a second get
    // fetches the cached data.
    EXPECT_EQ(storage->renewals, c.renewals);
    EXPECT_EQ(provider->refreshes, c.renewals.empty() ? 0 : 1);
    EXPECT_EQ(provider->gets, c.renewals.empty() ? 2 : 1);  // construction, then the reuse
    // ASSERT, since the lines below read through both pointers.
    ASSERT_NE(cert, nullptr);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(Network::Bytes(cert, cert + certSize), certificate_.certificate);
    EXPECT_EQ(Network::Bytes(key, key + keySize), certificate_.key);
    EXPECT_EQ(keyType, certificate_.keyType);
    // On success both buffers belong to the caller, who releases them with vqn_free.
    vqn_free(cert);
    vqn_free(key);
    EXPECT_EQ(TextsWith(capture, u"Unknown certificate renew reason.").size(), c.asserts ? 1u : 0u);
    const std::string name = OnlineKelvetLocation::GetReasonName(c.reason);
    EXPECT_EQ(TextsWith(capture, Common::ConvertFromUtf8("RenewCertificate called with reason: " + name + " (" +
                                                         std::to_string(c.reason) + ")"))
                  .size(),
              1u);
  }
  // A number without a name still gets a text, which the trace line for 12345 above relies on.
  EXPECT_STREQ(OnlineKelvetLocation::GetReasonName(12345), "UNDEFINED");
  EXPECT_STREQ(OnlineKelvetLocation::GetReasonName(VQN_ERR_SSL_UNKNOWN_CA), "VQN_ERR_SSL_UNKNOWN_CA");
}

// Follows one failure along both ways out: as the reason inside the error that the factory throws,
// and as the plain status that RenewCertificate returns.
TEST_F(OnlineLocationTest, CertificateWithoutKeyFailsTheRegistrationWithThatReason) {
  auto storage = std::make_shared<FakeStorage>(certificate_);
  storage->keyless = true;
  try {
    Create(std::make_shared<FakeProvider>(storage));
    FAIL() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(Common::WideToAscii(error.Describe()), "Failed to setup cloud storage certificate renewal.");
    // The head of the error tells only that registering failed; the cause kept from the renewal
    // lies one level below it.
    const Common::Error reason = error.GetReason();
    EXPECT_EQ(reason.GetCode(), kErrorCertificateData);
    EXPECT_EQ(Common::WideToAscii(reason.Describe()), "Certificate must have private key.");
  }
  // The engine was answered with the failure status.
  auto location = std::make_shared<OnlineKelvetLocation>(api_, errors_, std::make_shared<FakeProvider>(storage),
                                                         u"/mobileV3", nullptr, tracer_);
  std::uint8_t* cert = nullptr;
  std::uint8_t* key = nullptr;
  std::uint32_t certSize = 0, keySize = 0, keyType = 0;
  // Reason 8 takes the cached data, so nothing is renewed first and the failure can only come from
  // the certificate.
  EXPECT_EQ(location->RenewCertificate(8, CertificateOutput{&cert, &certSize, &key, &keySize, &keyType}),
            kRenewalFailed);
  // Both outputs stay null on failure, which leaves the caller nothing to free.
  EXPECT_EQ(cert, nullptr);
  EXPECT_EQ(key, nullptr);
}

// A dropped certificate and front-end address make the location be built a
// second time; a second drop, any other registration failure and a failure
// while building reach the caller.
TEST_F(OnlineLocationTest, OnlyADroppedCertificateIsRetriedOnce) {
  const Common::Error dropped = Common::Error(kErrorCertificateDropped, "", ERROR_LOCATION);
  // The generic code is at the head and the drop code only below it, so a check of the head alone
  // would miss this case.
  Common::Error wrapped = Common::Error(kErrorGeneric, "wrapped", ERROR_LOCATION);
  wrapped.AddReason(dropped);
  const Common::Error other = Common::Error(0x2720136, "unavailable", ERROR_LOCATION);
  struct Case {
    const char* name;
    std::vector<Common::Error> failures;
    bool succeeds;
    int certificateCalls;
    bool retryTraced;
    std::size_t errorsTraced;
  };
  // Each registration asks for one certificate, so 2 calls mean a second attempt. Dropped twice
  // traces two failed renewals; another failure traces one renewal and then the registration,
  // which is also 2, but with a single call.
  const Case cases[] = {
      {"dropped at the head", {dropped}, true, 2, true, 1},
      {"dropped deeper in the chain", {wrapped}, true, 2, true, 1},
      {"dropped twice", {dropped, dropped}, false, 2, true, 2},
      {"another failure", {other}, false, 1, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto storage = std::make_shared<FakeStorage>(certificate_);
    storage->failures = c.failures;
    AppBackup::Testing::TraceCapture capture;
    bool succeeded = false;
    try {
      succeeded = Create(std::make_shared<FakeProvider>(storage)) != nullptr;
    } catch (const Common::Error& error) {
      EXPECT_EQ(Common::WideToAscii(error.Describe()), "Failed to setup cloud storage certificate renewal.");
      // Only the two failing rows get here, and the caller must find their last failure as the
      // reason.
      EXPECT_EQ(error.GetReason().GetCode(), c.failures.back().GetCode());
    }
    EXPECT_EQ(succeeded, c.succeeds);
    EXPECT_EQ(storage->certificateCalls, c.certificateCalls);
    EXPECT_EQ(TextsWith(capture, u"Invalid certificate and fes uri have been dropped from cache.").size(),
              c.retryTraced ? 1u : 0u);
    // Each failed renewal is traced as an error; a failed first registration
    // that is not retried is traced once more.
    std::size_t errorsTraced = 0;
    for (const auto& traced : capture.Texts()) errorsTraced += traced.level == 4 ? 1 : 0;
    EXPECT_EQ(errorsTraced, c.errorsTraced);
  }

  // The address is refused while building: never retried.
  auto storage = std::make_shared<FakeStorage>(certificate_);
  auto provider = std::make_shared<FakeProvider>(storage, "fes.example", -1);
  try {
    Create(provider);
    FAIL() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(Common::WideToAscii(error.Describe()), "Failed to set cloud storage address.");
    EXPECT_STREQ(error.GetTextField("Item"), "fes.example:-1");
  }
  // One get means that the location was built once, and no certificate call means that registering
  // was never reached.
  EXPECT_EQ(provider->gets, 1);
  EXPECT_EQ(storage->certificateCalls, 0);
}

// A null provider has to end in a thrown error with the generic code.
TEST_F(OnlineLocationTest, ALocationNeedsAProvider) {
  try {
    Create(nullptr);
    FAIL() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kErrorGeneric);
  }
}

}  // namespace
}  // namespace ArchiveServer
