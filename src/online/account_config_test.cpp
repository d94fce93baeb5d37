/*
 * Checks the configuration readers against a registry in a temporary folder. The tests store
 * values below the configuration key and read them back through the public functions: first with
 * no key, then with values of fitting and unfitting types, then for the signing key alone. Each
 * test constructs its TestRegistry before the first read, because the constructor redirects the
 * registry folders and the destructor restores them.
 */
#include "online/account_config.h"

#include <gtest/gtest.h>

#include "config/registry_key.h"
#include "online/account_errors.h"
#include "online/account_fake_test_util.h"

namespace Backup::Online {
namespace {

using OnlineTesting::TestRegistry;

// Looks the key up on each call, so what is stored before the call decides which implementation
// comes back. 1 means consumer, any other number business.
std::shared_ptr<Cfg::AccountServer> Make(int kind) {
  std::unique_ptr<Common::RegKey> key = RegistryTryOpenKey(GetOnlineBackupCfgKeyPath(), Common::HKEY_LOCAL_MACHINE);
  return kind == 1 ? Cfg::CreateConsumerAccountServer(key) : Cfg::CreateBusinessAccountServer(key);
}

TEST(AccountConfigTest, WithoutTheKeyEverythingIsBuiltIn) {
  TestRegistry registry;
  EXPECT_EQ(GetOnlineBackupCfgKeyPath(), u"Software\\Veltora\\Fenwold\\Settings\\OnlineBackup\\Cfg");
  EXPECT_EQ(RegistryTryOpenKey(GetOnlineBackupCfgKeyPath(), Common::HKEY_LOCAL_MACHINE), nullptr);
  for (int kind : {1, 2}) {
    auto configuration = Make(kind);
    const Cfg::Rpc rpc = configuration->GetRpc();
    EXPECT_EQ(rpc.Uri, kind == 1 ? kDefaultConsumerEndpoint : kDefaultBusinessEndpoint);
    EXPECT_FALSE(rpc.Proxy.Enabled);
    // The struct default, seen because no registry read replaces it; the next test gets 0 with the
    // key present.
    EXPECT_EQ(rpc.Proxy.Port, 8080);
    EXPECT_EQ(configuration->GetSparse(), 4194304u);
    EXPECT_TRUE(configuration->GetStatistics().Enabled);
    EXPECT_EQ(configuration->GetStatistics().ServerAddress, kDefaultStatisticsServer);
    EXPECT_FALSE(configuration->GetTrace());
    EXPECT_FALSE(configuration->GetIndexing());
    EXPECT_FALSE(configuration->GetDump().Enabled);
  }
  // A key made later is not seen by a null configuration.
  auto early = Make(1);
  // Storing a value below the key also brings the key into being, so the second Make gets a
  // configuration that reads the registry, while `early` keeps its constants.
  ASSERT_TRUE(registry.Set(u"Rpc\\Consumer", u"Uri", std::u16string(u"https://later.example/")));
  EXPECT_EQ(early->GetRpc().Uri, kDefaultConsumerEndpoint);
  EXPECT_EQ(Make(1)->GetRpc().Uri, "https://later.example/");
}

TEST(AccountConfigTest, StoredValuesOfTheRightTypeReplaceTheDefaults) {
  TestRegistry registry;
  ASSERT_TRUE(registry.Set(u"Rpc\\Business", u"Uri", std::u16string(u"https://b.example/rpc")));
  ASSERT_TRUE(registry.Set(u"Trace", u"Enabled", std::u16string(u"1")));  // text: not a flag
  // 2 rather than 1 shows that any nonzero dword counts as true.
  ASSERT_TRUE(registry.Set(u"Indexing", u"PerformIndexing", std::uint32_t{2}));
  ASSERT_TRUE(registry.Set(u"Sparse", u"WindowSize", std::u16string(u"7")));
  ASSERT_TRUE(registry.Set(u"Rpc\\Proxy", u"Enabled", std::uint32_t{1}));
  ASSERT_TRUE(registry.Set(u"Rpc\\Proxy", u"Host", std::u16string(u"proxy.example")));
  // U+0141 has the low byte 0x41, which is "A"; U+0100 has the low byte 0, so it ends the text and
  // "yz" is dropped.
  ASSERT_TRUE(registry.Set(u"Statistics", u"ServerAddress", std::u16string(u"https://s\u0141x\u0100yz")));
  auto consumer = Make(1);
  auto business = Make(2);
  // Only the business Uri is stored, yet the key exists for both kinds, so this default comes from
  // the fallback of a single value.
  EXPECT_EQ(consumer->GetRpc().Uri, kDefaultConsumerEndpoint);
  EXPECT_EQ(business->GetRpc().Uri, "https://b.example/rpc");
  EXPECT_FALSE(consumer->GetTrace());
  EXPECT_TRUE(consumer->GetIndexing());
  EXPECT_EQ(consumer->GetSparse(), 4194304u);
  const ProxySettings proxy = business->GetRpc().Proxy;
  EXPECT_TRUE(proxy.Enabled);
  EXPECT_EQ(proxy.Host, u"proxy.example");
  EXPECT_EQ(proxy.Port, 0);  // missing in a present key
  // Narrowed to low bytes, ending at the first unit whose low byte is 0.
  EXPECT_EQ(consumer->GetStatistics().ServerAddress, "https://sAx");

  // Read anew on every call; a dword where text belongs gives the default.
  ASSERT_TRUE(registry.Set(u"Rpc\\Business", u"Uri", std::u16string(u"https://c.example/")));
  // The object made before the change gives the new address, which proves that the getter keeps no
  // copy.
  EXPECT_EQ(business->GetRpc().Uri, "https://c.example/");
  ASSERT_TRUE(registry.Set(u"Rpc\\Business", u"Uri", std::uint32_t{5}));
  EXPECT_EQ(business->GetRpc().Uri, kDefaultBusinessEndpoint);
}

TEST(AccountConfigTest, SigningKeyIsASettingWithoutDefault) {
  TestRegistry registry;
  try {
    static_cast<void>(ReadSigningKey());
    // Without this line, a call that does not throw would let the test pass unnoticed.
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kErrorSigningKeyMissing);
  }
  ASSERT_TRUE(registry.Set(u"Rpc", u"SigningKey", std::u16string(u"abc")));
  EXPECT_EQ(ReadSigningKey(), "abc");
}

}  // namespace
}  // namespace Backup::Online
