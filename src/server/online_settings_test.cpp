#include "server/online_settings.h"

#include <gtest/gtest.h>

#include "common/utf8.h"
#include "online/account_errors.h"
#include "online/account_fake_test_util.h"
#include "online/http_connection.h"
#include "online/tevlar_access_data.h"
#include "online/user_account.h"
#include "vfs/vfs_provider_manager.h"

namespace Http::Server {
namespace {

using OnlineTesting::FakeAccountServer;

constexpr std::uint32_t kInvalidCredentials = 0x2A0000B;

std::string Endpoint(const FakeAccountServer& fake) {
  return "https://localhost:" + std::to_string(fake.Port()) + "/online-backup/3.0/";
}

// One account-service request of the kind: a credentials check the fake
// refuses (nothing else follows it).
Common::Error CheckAccount(std::uint32_t kind) {
  Backup::Online::Credentials credentials;
  credentials.Login = u"u@x.io";
  credentials.Password = u"pw";
  std::unique_ptr<Backup::Online::TevlarAccessData> data;
  return Backup::Online::GetTevlarAccessData(credentials, u"", kind, data);
}

class OnlineSettingsTest : public ::testing::Test {
 protected:
  void TearDown() override { Backup::Online::SetRetryClockForTesting({}); }
  OnlineTesting::TestRegistry registry_;
};

// Without a configuration key both kinds are served (by the built-in
// endpoints, which no test may reach); other kinds are not.
TEST_F(OnlineSettingsTest, BothKindsAreRegisteredAndTheLocalFilesProviderInstalled) {
  EXPECT_THROW(FileManagement::GetProvider(u"avfs:/localos"), Common::Error);
  SetUpOnlineSettings();
  EXPECT_NE(Backup::Online::GetInstance(1), nullptr);
  EXPECT_NE(Backup::Online::GetInstance(2), nullptr);
  try {
    Backup::Online::GetInstance(3);
    FAIL() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), Backup::Online::kErrorFactoryNotInitialized);
  }
  EXPECT_NE(FileManagement::GetProvider(u"avfs:/localos"), nullptr);
}

// The endpoint is read from the configuration at every connection, and a
// proxy stored with it is not used.
TEST_F(OnlineSettingsTest, EachKindUsesItsConfiguredEndpointAtEveryConnectionWithoutProxy) {
  FakeAccountServer consumer;
  FakeAccountServer business({}, consumer.Folder());
  ASSERT_TRUE(consumer.Ready() && business.Ready());
  consumer.AnswerAll("BadCredentials", "The user name or password is incorrect.");
  business.AnswerAll("BadCredentials", "The user name or password is incorrect.");
  ASSERT_TRUE(registry_.Set(u"Rpc", u"SigningKey", Common::AsciiToWide(OnlineTesting::kTestSigningKey)));
  ASSERT_TRUE(registry_.Set(u"Rpc\\Consumer", u"Uri", Common::AsciiToWide(Endpoint(consumer))));
  ASSERT_TRUE(registry_.Set(u"Rpc\\Business", u"Uri", Common::AsciiToWide(Endpoint(business))));
  // A proxy where nothing listens would fail every request that used it.
  ASSERT_TRUE(registry_.Set(u"Rpc\\Proxy", u"Enabled", std::uint32_t{1}));
  ASSERT_TRUE(registry_.Set(u"Rpc\\Proxy", u"Host", std::u16string(u"127.0.0.1")));
  ASSERT_TRUE(registry_.Set(u"Rpc\\Proxy", u"Port", std::uint32_t{1}));
  SetUpOnlineSettings();

  EXPECT_EQ(CheckAccount(1).GetCode(), kInvalidCredentials);
  EXPECT_EQ(consumer.Requests().size(), 1u);
  EXPECT_EQ(business.Requests().size(), 0u);
  EXPECT_EQ(CheckAccount(2).GetCode(), kInvalidCredentials);
  EXPECT_EQ(business.Requests().size(), 1u);

  // A changed endpoint applies from the next connection on.
  ASSERT_TRUE(registry_.Set(u"Rpc\\Consumer", u"Uri", Common::AsciiToWide(Endpoint(business))));
  EXPECT_EQ(CheckAccount(1).GetCode(), kInvalidCredentials);
  EXPECT_EQ(consumer.Requests().size(), 1u);
  EXPECT_EQ(business.Requests().size(), 2u);
}

// An endpoint that does not parse is no start-up failure: the requests that
// need it fail.
TEST_F(OnlineSettingsTest, AnUnparsableEndpointFailsItsRequestsNotTheStart) {
  // Any retries pass on a clock that moves only when they wait.
  std::int64_t now = 1000000;
  Backup::Online::SetRetryClockForTesting({[&now] { return now; }, [&now](unsigned ms) { now += ms; }});
  ASSERT_TRUE(registry_.Set(u"Rpc", u"SigningKey", Common::AsciiToWide(OnlineTesting::kTestSigningKey)));
  ASSERT_TRUE(registry_.Set(u"Rpc\\Consumer", u"Uri", std::u16string(u"https://[::1")));
  SetUpOnlineSettings();
  const Common::Error error = CheckAccount(1);
  EXPECT_TRUE(error.IsFailure());
  EXPECT_NE(error.GetCode(), kInvalidCredentials);
  EXPECT_TRUE(error.Find(0x260002).IsFailure());  // the URI parser's error
}

}  // namespace
}  // namespace Http::Server
