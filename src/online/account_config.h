// The configuration of the consumer and the business account services, read
// from the registry (HKEY_LOCAL_MACHINE, GetOnlineBackupCfgKeyPath) with a
// built-in default for every value that is missing, unreadable or of another
// type. Nothing is cached: every getter reads the registry again, so a
// changed endpoint applies from the next connection on. No getter fails.
//
// Values below the key: "Rpc\Consumer" and "Rpc\Business" "Uri" (text, the
// endpoint); "Rpc" "SigningKey" (text, the request signing key, no default),
// "Rpc" "AllowPlainHttp" (dword, plain HTTP to a host that is not a loopback
// address); "Rpc\Proxy" "Enabled", "Host", "Port", "User", "UserPsw";
// "Trace" "Enabled"; "Indexing" "PerformIndexing"; "Sparse" "WindowSize";
// "Dump" "Enabled", "DestinationFolder"; "Statistics" "Enabled",
// "ServerAddress".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/non_copyable.h"
#include "common/ustring.h"

namespace Common {
class RegKey;
}

namespace Backup::Online {

struct ProxySettings {
  bool Enabled = false;
  Common::UString Host;
  std::int32_t Port = 8080;
  Common::UString User;
  Common::UString Password;
};

namespace Cfg {

struct Rpc {
  std::string Uri;
  ProxySettings Proxy;
  // Plain "http" endpoints are used only for loopback hosts unless this is set.
  bool AllowPlainHttp = false;
};
struct Trace {
  bool Enabled = false;
};
struct Indexing {
  bool PerformIndexing = false;
};
struct Sparse {
  std::uint32_t WindowSize = 0x400000;
};
struct Dump {
  bool Enabled = false;
  Common::UString DestinationFolder;
};
struct Statistics {
  bool Enabled = true;
  std::string ServerAddress;
};

class AccountServer : public Common::NonCopyable {
 public:
  virtual ~AccountServer() = default;
  virtual Rpc GetRpc() = 0;
  virtual Dump GetDump() = 0;
  virtual bool GetIndexing() = 0;
  virtual bool GetTrace() = 0;
  virtual std::uint32_t GetSparse() = 0;
  virtual Statistics GetStatistics() = 0;
};

// A present key gives a configuration read through it (the holder is
// emptied); a null key the built-in values of the kind.
std::shared_ptr<AccountServer> CreateConsumerAccountServer(std::unique_ptr<Common::RegKey>& key);
std::shared_ptr<AccountServer> CreateBusinessAccountServer(std::unique_ptr<Common::RegKey>& key);

}  // namespace Cfg

// Built-in addresses.
inline constexpr const char* kDefaultConsumerEndpoint = "https://accounts.veltora.com:443/online-backup/3.0/";
inline constexpr const char* kDefaultBusinessEndpoint = "https://business.veltora.com:443/api/1/rpc";
inline constexpr const char* kDefaultStatisticsServer = "https://stats.veltora.com";

// Catalog entry 2708 + "\OnlineBackup\Cfg".
Common::UString GetOnlineBackupCfgKeyPath();
// The key opened read-only, or null when it (or its hive) cannot be opened.
std::unique_ptr<Common::RegKey> RegistryTryOpenKey(const Common::UString& path, std::uint32_t hive);

// The signing key of account-service requests ("Rpc" "SigningKey"); throws
// 0x12700D0 when it is not set. The key is never traced.
std::string ReadSigningKey();

}  // namespace Backup::Online
