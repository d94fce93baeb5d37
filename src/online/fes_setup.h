// The front-end server (FES) of a cloud storage account: its address, asked
// of the account's registration server once and cached in the registry
// (HKEY_LOCAL_MACHINE, GetFesCacheKeyPath, text value "FesUri": "host:port"
// without a scheme) for every later use, also by later processes; and the
// account's certificate storage, which forgets the cached address when the
// front-end server refuses the certificate.
//
// Cache entries and certificate files are named by MakeAccountHash of the
// account kind and login. The password never enters a name. An empty or
// unparsable cached address counts as absent, and such an address is never
// stored.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/non_copyable.h"
#include "common/ustring.h"
#include "online/account_parameters.h"
#include "online/certificate_storage.h"

class rio_dir;

namespace Tevlar {

inline constexpr std::uint32_t kErrorFesDiscovery = 0x2710001;
inline constexpr std::uint32_t kErrorFesCacheStore = 0x2710002;
inline constexpr std::uint32_t kErrorFesCertificateRefused = 0x2710003;

class FesSetup : public Common::NonCopyable {
 public:
  virtual ~FesSetup() = default;
  // The address is resolved on first use: from the cache, else from the
  // registration server (0x2710001 when that fails).
  virtual std::string GetFesHost() = 0;
  // -1 when the address names no port.
  virtual int GetFesPort() = 0;
  // The account's certificate storage in the profile's folder; resolves
  // nothing.
  virtual std::unique_ptr<Client::CertificateStorage> GetCertificateStorage() = 0;
};

// `storageFolder` is the account kind's folder ("Consumer" or "Business"
// below "OnlineBackup" of the product's common data folder). An empty profile
// is "Default".
std::unique_ptr<FesSetup> CreateFesSetup(std::unique_ptr<AccountParameters> parameters,
                                         std::unique_ptr<rio_dir> storageFolder, Common::UString profile);

// "Software\Veltora\Lumvarin\Settings\OnlineBackup\FesAddressCache".
Common::UString GetFesAddressCacheRoot();
// Root "\" profile "\" kind "\" MakeAccountHash(kind, login).
Common::UString GetFesCacheKeyPath(AccountParameters& parameters, const Common::UString& profile);
// 64 upper-case hexadecimal digits: SHA-256 of the kind and the login (UTF-8,
// separated by a 0 byte).
Common::UString MakeAccountHash(const Common::UString& kind, const Common::UString& login);

}  // namespace Tevlar
