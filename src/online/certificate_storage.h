// The client certificate of a cloud storage account, kept in one file per
// account and renewed through the registration server.
//
// The file (named by the caller, see MakeAccountHash) lies in the certificate
// folder and holds the certificate and then the unencrypted private key, in
// PEM. It is written only through a new temporary file created exclusively
// with mode 0600 (missing folders are created with mode 0700), then renamed
// over the final name, so readers always see a complete file; the temporary
// file is removed on every failure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "archive/access_data_provider.h"
#include "common/ustring.h"
#include "net/certificate.h"
#include "online/account_parameters.h"
#include "online/registration_server.h"

class i_dir;
class ri_file;
class rio_dir;

namespace Tevlar {

inline constexpr std::uint32_t kErrorCertificateRead = 0x303EB;
inline constexpr std::uint32_t kErrorCertificateKeyRead = 0x303F0;

class RenewableCertificateStorage : public Client::CertificateStorage {
 public:
  RenewableCertificateStorage(std::shared_ptr<AccountParameters> parameters, std::shared_ptr<rio_dir> folder,
                              Common::UString fileName);

  // The stored certificate; a missing or unreadable file is replaced by a new
  // certificate from the registration server.
  std::unique_ptr<Network::CertificateObject> GetCertificate() override;
  // A new certificate replaces the file; the reason is not used.
  void Renew(int reason) override;

  std::unique_ptr<Network::CertificateObject> LoadStoredCertificate();
  std::unique_ptr<Network::CertificateObject> RequestNewCertificate();

 private:
  Common::UString fileName_;
  std::shared_ptr<AccountParameters> parameters_;
  std::shared_ptr<rio_dir> folder_;
};

inline constexpr std::uint32_t kErrorCommonDataDirectory = 0x400282;

// The product's common data folder, "/usr/local/Veltora/Lumvarin/" through the
// local provider of the virtual file system ("avfs:/localos", which start-up
// installs). Throws 0x400282 with the directory error as its reason.
std::unique_ptr<i_dir> GetProductCommonDataDirectory();

// The first certificate and the first private key of a PEM file, in either
// order; the key must belong to the certificate. 0x303EB or 0x303F0.
std::unique_ptr<Network::CertificateObject> LoadCertificate(ri_file& file);

// A registration-server client for the account, through the configured
// proxy (http_proxy_settings.h) when there is one; `cipher` receives the
// account's cipher.
std::unique_ptr<RegistrationServer> CreateRegistrationServerApi(AccountParameters& parameters, std::string& cipher);

}  // namespace Tevlar
