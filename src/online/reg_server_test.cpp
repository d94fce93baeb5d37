#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <thread>

#include "common/base64.h"
#include "common/error_test_util.h"
#include "common/utf8.h"
#include "file/memory_file.h"
#include "net/https_client.h"
#include "online/reg_server_connection.h"
#include "online/registration_fake_test_util.h"
#include "online/registration_server.h"

namespace Tevlar {
namespace {

using OnlineTesting::FakeRegistrationServer;

constexpr char kCipher[] = "c2VjcmV0IGNpcGhlciBvZiB0aGUgYWNjb3VudA==";

using Common::Testing::ErrorText;

class RegServerTest : public ::testing::Test {
 protected:
  void SetUp() override { RegServer::ClearPoolForTesting(); }
  void TearDown() override {
    RegServer::ClearPoolForTesting();
    RegServer::SetPoolIdleTimeForTesting(RegServer::kPoolIdleMilliseconds);
  }

  static Common::Error AddressFails(const FakeRegistrationServer& fake) {
    try {
      RegServer::CreateApi(u"localhost", fake.Port())->GetDatacenterAddress(kCipher);
    } catch (const Common::Error& error) {
      return error;
    }
    ADD_FAILURE() << "the call succeeded";
    return Common::Error();
  }
};

TEST_F(RegServerTest, AddressCallSendsTheCipherUnchangedAsBase64) {
  FakeRegistrationServer fake;
  ASSERT_TRUE(fake.Ready());
  EXPECT_EQ(RegServer::CreateApi(u"localhost", fake.Port())->GetDatacenterAddress(kCipher), u"127.0.0.1:7770");
  auto calls = fake.Events("call");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["method"].asString(), "GetDatacenterAddress");
  EXPECT_NE(calls[0]["body"].asString().find(std::string("<base64>") + kCipher + "</base64>"), std::string::npos)
      << calls[0]["body"].asString();
}

TEST_F(RegServerTest, CallsWithinTheIdleTimeShareOneConnection) {
  FakeRegistrationServer fake;
  ASSERT_TRUE(fake.Ready());
  for (int i = 0; i < 2; ++i) RegServer::CreateApi(u"localhost", fake.Port())->GetDatacenterAddress(kCipher);
  EXPECT_EQ(fake.Count("call"), 2u);
  EXPECT_EQ(fake.Count("connection"), 1u);

  // Another server (key) replaces the cached connection.
  FakeRegistrationServer other({}, &fake);
  ASSERT_TRUE(other.Ready());
  RegServer::CreateApi(u"localhost", other.Port())->GetDatacenterAddress(kCipher);
  RegServer::CreateApi(u"localhost", fake.Port())->GetDatacenterAddress(kCipher);
  EXPECT_EQ(fake.Count("connection"), 2u);

  // After the idle time the cached connection is gone.
  RegServer::SetPoolIdleTimeForTesting(100);
  RegServer::CreateApi(u"localhost", fake.Port())->GetDatacenterAddress(kCipher);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  RegServer::CreateApi(u"localhost", fake.Port())->GetDatacenterAddress(kCipher);
  EXPECT_EQ(fake.Count("connection"), 3u);
}

TEST_F(RegServerTest, DefinitiveFaultIsAttemptedTenTimes) {
  FakeRegistrationServer fake({"--fault", "80"});
  ASSERT_TRUE(fake.Ready());
  Common::Error error = AddressFails(fake);
  EXPECT_EQ(fake.Count("call"), 10u);
  EXPECT_EQ(error.GetCode(), kErrorCertificationServerUnavailable);
  EXPECT_EQ(ErrorText(error), "The certification server is unavailable.");
  Common::Error reason = error.GetReason();
  EXPECT_EQ(reason.GetCode(), kErrorRegistrationCall);
  EXPECT_EQ(ErrorText(reason),
            "Failed to get the account information from the database. Check whether the account is registered and "
            "set up correctly.");
}

TEST_F(RegServerTest, FaultTextsByCode) {
  struct Case {
    const char* fault;
    std::string text;
  } cases[] = {
      {"81", "Failed to connect to the account database. Please try again later."},
      {"83",
       "Failed to find the user account on the certification server. Ensure that you have selected a backup plan "
       "during subscription and the payment has been made."},
      {"7", "Internal error: Registration server call has failed with the following error: 'Fake fault 7'."},
      {"none", "Internal error: Registration server call has failed with the following error: 'Fake fault none'."},
  };
  for (const Case& c : cases) {
    FakeRegistrationServer fake({"--fault", c.fault});
    ASSERT_TRUE(fake.Ready());
    Common::Error error = AddressFails(fake);
    EXPECT_EQ(error.GetCode(), kErrorCertificationServerUnavailable) << c.fault;
    EXPECT_EQ(error.GetReason().GetCode(), kErrorRegistrationCall) << c.fault;
    EXPECT_EQ(ErrorText(error.GetReason()), c.text) << c.fault;
  }
}

TEST_F(RegServerTest, ServerCertificateForAnotherHostIsRefused) {
  FakeRegistrationServer fake({"--certificate", "wrong"});
  ASSERT_TRUE(fake.Ready());
  Common::Error error = AddressFails(fake);
  EXPECT_EQ(error.GetCode(), kErrorCertificationServerUnavailable);
  EXPECT_EQ(fake.Count("call"), 0u);
  Common::Error transport = error.Find(Network::kErrorHttpsTransport);
  ASSERT_TRUE(transport.IsFailure());
  EXPECT_EQ(ErrorText(transport), Network::kTextHandshakeFailed);
}

TEST_F(RegServerTest, ProxyTunnelCarriesTheCall) {
  FakeRegistrationServer fake;
  ASSERT_TRUE(fake.Ready());
  auto api = RegServer::CreateApiWithProxy(u"localhost", fake.Port(), "127.0.0.1", fake.ProxyPort());
  EXPECT_EQ(api->GetDatacenterAddress(kCipher), u"127.0.0.1:7770");
  auto tunnels = fake.Events("tunnel");
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0]["target"].asString(), "localhost:" + std::to_string(fake.Port()));
  EXPECT_TRUE(tunnels[0]["auth"].isNull());
}

// Our XML reader refuses a document that is not UTF-8 as a whole, so such an
// answer is a malformed response, attempted again like any other.
TEST_F(RegServerTest, AnswerThatIsNotUtf8IsAMalformedResponse) {
  FakeRegistrationServer fake({"--raw-address", "3132372e302e302e31ff"});
  ASSERT_TRUE(fake.Ready());
  Common::Error error = AddressFails(fake);
  EXPECT_EQ(error.GetCode(), kErrorCertificationServerUnavailable);
  EXPECT_EQ(error.GetReason().GetCode(), kErrorRegistrationCall);
}

TEST_F(RegServerTest, CertificateIsIssuedForAnRsa2048Sha256RequestWithEmptySubject) {
  FakeRegistrationServer fake;
  ASSERT_TRUE(fake.Ready());
  auto file = Common::CreateMemoryFile();
  RegServer::CreateApi(u"localhost", fake.Port())->CreateCertificate(kCipher, *file);
  ASSERT_FALSE(file->HasError());
  const std::string pem(reinterpret_cast<const char*>(file->GetData()), static_cast<std::size_t>(file->GetSize()));
  const auto certificateAt = pem.find("-----BEGIN CERTIFICATE-----");
  const auto keyAt = pem.find("-----BEGIN PRIVATE KEY-----");
  ASSERT_NE(certificateAt, std::string::npos);
  ASSERT_NE(keyAt, std::string::npos);
  EXPECT_LT(certificateAt, keyAt);

  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  ASSERT_TRUE(certificate && key);
  EXPECT_EQ(X509_check_private_key(certificate, key), 1);
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
  X509_free(certificate);
  EVP_PKEY_free(key);
  BIO_free(bio);

  // The request as the server received it.
  auto calls = fake.Events("call");
  ASSERT_EQ(calls.size(), 1u);
  const std::string body = calls[0]["body"].asString();
  // The second base64 parameter is the signing request.
  const std::string open = "<base64>";
  const auto first = body.find(open);
  ASSERT_NE(first, std::string::npos);
  const auto second = body.find(open, first + open.size());
  ASSERT_NE(second, std::string::npos);
  const auto begin = second + open.size();
  const std::string text = body.substr(begin, body.find("</base64>", begin) - begin);
  std::vector<std::uint8_t> der(text.size());
  std::uint8_t* end =
      Common::DecodeBase64(der.data(), text.data(), text.data() + text.size(), Common::kBase64DecodeTable, false);
  ASSERT_NE(end, nullptr);
  const unsigned char* in = der.data();
  X509_REQ* request = d2i_X509_REQ(nullptr, &in, end - der.data());
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(X509_NAME_entry_count(X509_REQ_get_subject_name(request)), 0);
  EXPECT_EQ(X509_REQ_get_signature_nid(request), NID_sha256WithRSAEncryption);
  EVP_PKEY* requestKey = X509_REQ_get0_pubkey(request);
  EXPECT_EQ(EVP_PKEY_get_bits(requestKey), 2048);
  X509_REQ_free(request);
}

TEST(Utf8ConversionTest, InvalidInputGivesTheirCodes) {
  EXPECT_EQ(DecodeUtf8("h\xC3\xA9"), u"h\u00E9");
  try {
    DecodeUtf8("\xFF");
    FAIL();
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kErrorUtf8Decode);
  }
  EXPECT_EQ(ConvertString(u"h\u00E9"), "h\xC3\xA9");
  try {
    ConvertString(Common::UString(1, u'\xD800'));
    FAIL();
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kErrorUtf8Encode);
  }
}

}  // namespace
}  // namespace Tevlar
