// The HTTPS client through the fake CONNECT proxy with Basic authentication.
#include <gtest/gtest.h>

#include "common/utf8.h"
#include "net/https_client.h"
#include "online/registration_fake_test_util.h"
#include "online/xml_rpc.h"

namespace {

using OnlineTesting::FakeRegistrationServer;

Network::HttpsClientOptions ThroughProxy(const FakeRegistrationServer& fake, const char* password) {
  Network::HttpsClientOptions options;
  options.host = "localhost";
  options.port = static_cast<std::uint16_t>(fake.Port());
  options.proxyHost = "127.0.0.1";
  options.proxyPort = static_cast<std::uint16_t>(fake.ProxyPort());
  options.proxyUser = "proxyuser";
  options.proxyPassword = password;
  return options;
}

Network::HttpsRequest AddressCall() {
  return {"POST",
          "/",
          {{"Content-Type", "text/xml"}},
          XmlRpc::EncodeMethodCall({"GetDatacenterAddress", {XmlRpc::Value::Base64Text("QUJD")}})};
}

TEST(HttpsProxyTest, TunnelWithBasicAuthenticationKeepsTheConnection) {
  FakeRegistrationServer fake({"--proxy-auth", "proxyuser:pr0xy-pass"});
  ASSERT_TRUE(fake.Ready());
  auto client = Network::CreateHttpsClient(ThroughProxy(fake, "pr0xy-pass"));
  for (int i = 0; i < 2; ++i) {
    Network::HttpsResponse response = client->Send(AddressCall());
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(XmlRpc::DecodeMethodResponse(response.body).value.AsString(), "127.0.0.1:7770");
  }
  EXPECT_EQ(client->ConnectionCount(), 1u);
  EXPECT_TRUE(client->IsOpen());
  auto tunnels = fake.Events("tunnel");
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0]["auth"].asString(), "Basic cHJveHl1c2VyOnByMHh5LXBhc3M=");  // proxyuser:pr0xy-pass
  EXPECT_EQ(fake.Count("connection"), 1u);
}

TEST(HttpsProxyTest, RefusedTunnelFailsWithoutShowingThePassword) {
  FakeRegistrationServer fake({"--proxy-auth", "proxyuser:right"});
  ASSERT_TRUE(fake.Ready());
  auto client = Network::CreateHttpsClient(ThroughProxy(fake, "wr0ng-secret"));
  try {
    client->Send(AddressCall());
    FAIL() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), Network::kErrorHttpsTransport);
    EXPECT_STREQ(error.GetTextField("Kind"), "proxy");
    std::string texts;
    for (Common::Error link = error; link.IsFailure(); link = link.GetReason()) {
      texts += Common::ConvertToUtf8(link.Describe());
    }
    EXPECT_NE(texts.find("407"), std::string::npos) << texts;
    EXPECT_EQ(texts.find("wr0ng-secret"), std::string::npos);
  }
  EXPECT_EQ(fake.Count("call"), 0u);
}

}  // namespace
