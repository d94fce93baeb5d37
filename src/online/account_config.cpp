/*
 * Turns registry values under one configuration key into typed account settings, through two
 * interchangeable implementations of Cfg::AccountServer. Whether the key exists when the object is
 * made picks the implementation: one reads the registry again in each getter, the other answers
 * with constants, even if the key appears later. All reads go through ReadSettingValue, and the
 * typed readers above it treat a value of another type as missing. The signing key stands apart: a
 * free function reads it, and it is the one setting whose absence throws.
 */
#include "online/account_config.h"

#include <variant>

#include "common/error.h"
#include "common/message_catalog.h"
#include "common/utf8.h"
#include "config/registry_helpers.h"
#include "online/account_errors.h"

namespace Backup::Online {
namespace {

using Common::RegValueData;

// The value, or `fallback` when it is missing, unreadable or the registry
// fails. Each read opens its own read-only tree, so values changed by another
// tree or process are seen at once.
RegValueData ReadSettingValue(const char* subkey, const char16_t* name, RegValueData fallback) {
  // The path is rebuilt for each read; "Rpc\\Proxy" becomes a path that ends in
  // "\\OnlineBackup\\Cfg\\Rpc\\Proxy".
  const Common::UString path = GetOnlineBackupCfgKeyPath() + u"\\" + Common::AsciiToWide(subkey);
  RegValueData value;
  if (Common::RegistryGetValue(Common::HKEY_LOCAL_MACHINE, path.c_str(), name, value).IsFailure()) return fallback;
  return value;
}

// The fallback travels as the dword 1 or 0, so a missing value and a stored one take the same
// path. A stored 2 reads as true, while the text "1" is no dword and gives the fallback.
bool ReadSettingFlag(const char* subkey, const char16_t* name, bool fallback) {
  const RegValueData value = ReadSettingValue(subkey, name, std::uint32_t{fallback ? 1u : 0u});
  if (const auto* number = std::get_if<std::uint32_t>(&value)) return *number != 0;
  return fallback;
}

// A stored 0 is returned as 0; only a missing value or one that is not a dword gives the fallback.
std::uint32_t ReadSettingNumber(const char* subkey, const char16_t* name, std::uint32_t fallback) {
  const RegValueData value = ReadSettingValue(subkey, name, fallback);
  if (const auto* number = std::get_if<std::uint32_t>(&value)) return *number;
  return fallback;
}

Common::UString ReadSettingWide(const char* subkey, const char16_t* name, const Common::UString& fallback) {
  const RegValueData value = ReadSettingValue(subkey, name, fallback);
  if (const auto* text = std::get_if<Common::UString>(&value)) return *text;
  return fallback;
}

// Narrowed to the low byte of each unit, up to the first unit whose low byte is 0.
std::string ReadSettingText(const char* subkey, const char16_t* name, const std::string& fallback) {
  // The fallback is widened here and narrowed by the loop below, which leaves an ASCII default
  // unchanged.
  const Common::UString wide = ReadSettingWide(subkey, name, Common::AsciiToWide(fallback));
  std::string narrow;
  for (char16_t c : wide) {
    // The test is on the low byte, not on the whole unit, so U+0100 ends the text just as U+0000
    // does.
    if ((c & 0xFF) == 0) break;
    narrow += static_cast<char>(c & 0xFF);
  }
  return narrow;
}

// Each field is a read of its own, so the result is not a snapshot of one instant.
ProxySettings ReadProxySettings() {
  ProxySettings proxy;
  proxy.Enabled = ReadSettingFlag("Rpc\\Proxy", u"Enabled", false);
  proxy.Host = ReadSettingWide("Rpc\\Proxy", u"Host", u"");
  // With the key present, a missing port is 0, not the 8080 that a default ProxySettings holds.
  proxy.Port = static_cast<std::int32_t>(ReadSettingNumber("Rpc\\Proxy", u"Port", 0));
  proxy.User = ReadSettingWide("Rpc\\Proxy", u"User", u"");
  proxy.Password = ReadSettingWide("Rpc\\Proxy", u"UserPsw", u"");
  return proxy;
}

// All that differs between the two account kinds; the proxy, dump, trace and other settings are
// shared by both.
struct KindSettings {
  const char* uriSubkey;
  const char* defaultUri;
};
constexpr KindSettings kConsumer{"Rpc\\Consumer", kDefaultConsumerEndpoint};
constexpr KindSettings kBusiness{"Rpc\\Business", kDefaultBusinessEndpoint};

// The configuration of a key that was present at start-up. The values are
// read through fresh trees (ReadSettingValue), so no registry file stays open.
class KeyedAccountServer : public Cfg::AccountServer {
 public:
  explicit KeyedAccountServer(const KindSettings& kind) : kind_(kind) {}

  Cfg::Rpc GetRpc() override {
    Cfg::Rpc rpc;
    rpc.Uri = ReadSettingText(kind_.uriSubkey, u"Uri", kind_.defaultUri);
    rpc.Proxy = ReadProxySettings();
    // Read from "Rpc" itself, not from the subkey of the kind, so one value governs both
    // endpoints.
    rpc.AllowPlainHttp = ReadSettingFlag("Rpc", u"AllowPlainHttp", false);
    return rpc;
  }
  Cfg::Dump GetDump() override {
    Cfg::Dump dump;
    dump.Enabled = ReadSettingFlag("Dump", u"Enabled", false);
    dump.DestinationFolder = ReadSettingWide("Dump", u"DestinationFolder", u"");
    return dump;
  }
  bool GetIndexing() override { return ReadSettingFlag("Indexing", u"PerformIndexing", false); }
  bool GetTrace() override { return ReadSettingFlag("Trace", u"Enabled", false); }
  // The default is taken from the struct, 0x400000 = 4194304, so that both implementations follow
  // one definition.
  std::uint32_t GetSparse() override { return ReadSettingNumber("Sparse", u"WindowSize", Cfg::Sparse().WindowSize); }
  Cfg::Statistics GetStatistics() override {
    Cfg::Statistics statistics;
    statistics.Enabled = ReadSettingFlag("Statistics", u"Enabled", true);
    statistics.ServerAddress = ReadSettingText("Statistics", u"ServerAddress", kDefaultStatisticsServer);
    return statistics;
  }

 private:
  KindSettings kind_;
};

// Used when the key was absent at creation. No getter touches the registry, and the proxy keeps
// the struct defaults, among them port 8080.
class NullAccountServer : public Cfg::AccountServer {
 public:
  explicit NullAccountServer(const KindSettings& kind) { rpc_.Uri = kind.defaultUri; }

  Cfg::Rpc GetRpc() override { return rpc_; }
  Cfg::Dump GetDump() override { return Cfg::Dump(); }
  bool GetIndexing() override { return false; }
  bool GetTrace() override { return false; }
  std::uint32_t GetSparse() override { return Cfg::Sparse().WindowSize; }
  Cfg::Statistics GetStatistics() override {
    Cfg::Statistics statistics;
    // Enabled is already true in a default Statistics, but the address is empty there and has to
    // be filled in.
    statistics.ServerAddress = kDefaultStatisticsServer;
    return statistics;
  }

 private:
  Cfg::Rpc rpc_;
};

// The key serves only as a sign of presence; no value is read through it.
std::shared_ptr<Cfg::AccountServer> CreateForKind(std::unique_ptr<Common::RegKey>& key, const KindSettings& kind) {
  if (key) {
    // Gives up the caller's key object at once, because the getters open their own trees. The
    // caller's pointer is null afterwards.
    key.reset();
    return std::make_shared<KeyedAccountServer>(kind);
  }
  return std::make_shared<NullAccountServer>(kind);
}

}  // namespace

namespace Cfg {

std::shared_ptr<AccountServer> CreateConsumerAccountServer(std::unique_ptr<Common::RegKey>& key) {
  return CreateForKind(key, kConsumer);
}

std::shared_ptr<AccountServer> CreateBusinessAccountServer(std::unique_ptr<Common::RegKey>& key) {
  return CreateForKind(key, kBusiness);
}

}  // namespace Cfg

Common::UString GetOnlineBackupCfgKeyPath() {
  return Common::UString(Common::GetMessageText(Common::Msg::FamilySettingsKey)) + u"\\OnlineBackup\\Cfg";
}

// A root that does not open and a missing subkey both give null, so callers cannot tell them
// apart. The root object is released on return, while the key lives on with the caller.
std::unique_ptr<Common::RegKey> RegistryTryOpenKey(const Common::UString& path, std::uint32_t hive) {
  std::unique_ptr<Common::RegKey> root;
  if (Common::OpenRegistryRoot(root, hive, true).IsFailure()) return nullptr;
  std::unique_ptr<Common::RegKey> key;
  if (root->OpenSubkey(path.c_str(), key).IsFailure()) return nullptr;
  return key;
}

// A missing value, one that is not text, an empty text and a text whose first unit has the low
// byte 0 all arrive here as an empty string and throw.
std::string ReadSigningKey() {
  const std::string key = ReadSettingText("Rpc", u"SigningKey", "");
  if (key.empty()) {
    Common::ThrowError(Common::Error(
        kErrorSigningKeyMissing,
        u"The signing key of the online account service is not configured (registry value \"SigningKey\" of the "
        u"\"Rpc\" key of the online backup configuration).",
        ERROR_LOCATION));
  }
  return key;
}

}  // namespace Backup::Online
