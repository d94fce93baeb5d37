#include "online/fes_setup.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "common/message_catalog.h"
#include "common/trace.h"
#include "common/utf8.h"
#include "config/registry_helpers.h"
#include "file/dir.h"
#include "net/ssl_utils.h"
#include "net/uri_parts.h"
#include "net/uri_utils.h"
#include "online/http_proxy_settings.h"
#include "online/registration_server.h"
#include "platform/thread_safety.h"

namespace Tevlar {
namespace {

constexpr const char16_t* kFesUriValue = u"FesUri";
constexpr const char16_t* kStoreFailed =
    u"Failed to save the front-end server address. It may affect the cloud backup performance and product latency.";

// Host and port of "fes://" + address; false for an empty address, a parse
// error or no host.
bool ParseFesAddress(const Common::UString& address, std::string& host, int& port, Common::Error* error) {
  if (address.empty()) return false;
  try {
    Common::UriParts parts(u"fes://" + address);
    if (parts.Host.empty()) return false;
    host = Common::WideToAscii(parts.Host);
    port = parts.Port;
    return true;
  } catch (const Common::Error& parseError) {
    if (error) *error = parseError;
    return false;
  }
}

void TraceWarning(const Common::Error& error) { Common::TraceError(3, error); }

}  // namespace

namespace Implementation {

class FesSetupFromRegistry : public FesSetup, public std::enable_shared_from_this<FesSetupFromRegistry> {
 public:
  FesSetupFromRegistry(std::shared_ptr<AccountParameters> parameters, std::shared_ptr<rio_dir> storageFolder,
                       Common::UString profile)
      : parameters_(std::move(parameters)), storageFolder_(std::move(storageFolder)), profile_(std::move(profile)) {}

  std::string GetFesHost() override EXCLUDES(mu_) {
    {
      Platform::MutexLock lock(mu_);
      if (!host_.empty()) return host_;
    }
    return Resolve().first;
  }

  int GetFesPort() override EXCLUDES(mu_) {
    {
      Platform::MutexLock lock(mu_);
      if (port_ != 0) return port_;
    }
    return Resolve().second;
  }

  std::unique_ptr<Client::CertificateStorage> GetCertificateStorage() override;

  // Back to the unknown address: the next GetFesHost or GetFesPort resolves.
  void ForgetAddress() EXCLUDES(mu_) {
    Platform::MutexLock lock(mu_);
    host_.clear();
    port_ = 0;
  }

 private:
  std::pair<std::string, int> Resolve() EXCLUDES(mu_) {
    const Common::UString path = GetFesCacheKeyPath(*parameters_, profile_);
    Common::UString address;
    std::string host;
    int port = 0;
    const bool cached =
        Common::RegistryReadValue(Common::HKEY_LOCAL_MACHINE, path.c_str(), kFesUriValue, address).IsSuccess() &&
        ParseFesAddress(address, host, port, nullptr);
    if (!cached) {
      address = DiscoverFesUri();
      Common::Error parseError;
      if (!ParseFesAddress(address, host, port, &parseError)) {
        Common::Error error(kErrorFesDiscovery, u"Failed to discover the front-end server that serves your account.",
                            ERROR_LOCATION_AT("DiscoverFesUri", 140));
        if (parseError.IsFailure()) error.AddReason(parseError);
        TraceWarning(error);
        Common::ThrowError(error);
      }
      StoreFesUriInRegistry(address);
    }
    Platform::MutexLock lock(mu_);
    host_ = host;
    port_ = port;
    return {host, port};
  }

  Common::UString DiscoverFesUri() {
    std::string cipher;
    try {
      Common::UString host;
      int port = 0;
      parameters_->GetRegistrationServer(host, port, cipher);
      HttpProxySettings proxy;
      std::unique_ptr<RegistrationServer> client =
          GetHttpProxySettings(proxy) ? RegServer::CreateApiWithProxy(host, port, proxy.host, proxy.port)
                                      : RegServer::CreateApi(host, port);
      Common::UString address = client->GetDatacenterAddress(cipher);
      OPENSSL_cleanse(cipher.data(), cipher.size());
      return address;
    } catch (const Common::Error& cause) {
      if (!cipher.empty()) OPENSSL_cleanse(cipher.data(), cipher.size());
      Common::Error error(kErrorFesDiscovery, u"Failed to discover the front-end server that serves your account.",
                          ERROR_LOCATION_AT("DiscoverFesUri", 140));
      error.AddReason(cause);
      TraceWarning(error);
      Common::ThrowError(error);
    }
  }

  void StoreFesUriInRegistry(const Common::UString& address) {
    const Common::UString path = GetFesCacheKeyPath(*parameters_, profile_);
    Common::Error failure = Common::RegistrySetValue(Common::HKEY_LOCAL_MACHINE, path.c_str(), kFesUriValue, address);
    if (failure.IsFailure()) {
      Common::Error error(kErrorFesCacheStore, kStoreFailed, ERROR_LOCATION_AT("StoreFesUriInRegistry", 86));
      TraceWarning(error.AddReason(failure));
    }
  }

  std::shared_ptr<AccountParameters> parameters_;
  std::shared_ptr<rio_dir> storageFolder_;
  Platform::Mutex mu_;
  std::string host_ GUARDED_BY(mu_);
  int port_ GUARDED_BY(mu_) = 0;
  Common::UString profile_;
};

class FesSetupProxy : public FesSetup {
 public:
  explicit FesSetupProxy(std::shared_ptr<FesSetupFromRegistry> inner) : inner_(std::move(inner)) {}
  std::string GetFesHost() override { return inner_->GetFesHost(); }
  int GetFesPort() override { return inner_->GetFesPort(); }
  std::unique_ptr<Client::CertificateStorage> GetCertificateStorage() override {
    return inner_->GetCertificateStorage();
  }

 private:
  std::shared_ptr<FesSetupFromRegistry> inner_;
};

// Forgets the cached address when the front-end server does not know the
// certificate's issuer (reason 2), then renews.
class CacheCleanup : public Client::CertificateStorage {
 public:
  CacheCleanup(std::unique_ptr<Client::CertificateStorage> inner, std::weak_ptr<FesSetupFromRegistry> setup,
               std::shared_ptr<AccountParameters> parameters, Common::UString profile)
      : inner_(std::move(inner)),
        setup_(std::move(setup)),
        parameters_(std::move(parameters)),
        profile_(std::move(profile)) {}

  std::unique_ptr<Network::CertificateObject> GetCertificate() override { return inner_->GetCertificate(); }

  void Renew(int reason) override {
    if (reason != 2) return inner_->Renew(reason);
    DeleteFesKeyFromRegistry();
    inner_->Renew(2);
    Common::ThrowError(Common::Error(kErrorFesCertificateRefused,
                                     u"The certificate is not accepted by the front-end server. The server address has "
                                     u"been probably changed. Please retry the operation.",
                                     ERROR_LOCATION_AT("Renew", 208)));
  }

  void DeleteFesKeyFromRegistry() {
    if (std::shared_ptr<FesSetupFromRegistry> setup = setup_.lock()) setup->ForgetAddress();
    const Common::UString path = GetFesCacheKeyPath(*parameters_, profile_);
    Common::Error failure = Common::RegistryDeleteValue(Common::HKEY_LOCAL_MACHINE, path.c_str(), kFesUriValue);
    if (failure.IsFailure()) {
      Common::Error error(kErrorFesCacheStore, kStoreFailed, ERROR_LOCATION_AT("DeleteFesKeyFromRegistry", 101));
      TraceWarning(error.AddReason(failure));
    }
  }

 private:
  std::unique_ptr<Client::CertificateStorage> inner_;
  std::weak_ptr<FesSetupFromRegistry> setup_;
  std::shared_ptr<AccountParameters> parameters_;
  Common::UString profile_;
};

std::unique_ptr<Client::CertificateStorage> FesSetupFromRegistry::GetCertificateStorage() {
  std::weak_ptr<FesSetupFromRegistry> self = weak_from_this();
  const Common::UString fileName = MakeAccountHash(parameters_->GetAccountKind(), parameters_->GetLogin()) + u".crt";
  const Common::UString folderName = Common::PercentEncode(profile_, 0);
  std::shared_ptr<rio_dir> folder(storageFolder_->OpenDir(folderName.c_str()));
  if (!folder) {
    Common::Error error = TakeLastError(*storageFolder_);
    if (error.IsSuccess()) {
      error = Common::Error(FileErrors::kOpenError, FileErrors::Text(FileErrors::kOpenError), ERROR_LOCATION);
    }
    Common::ThrowError(error);
  }
  auto inner = std::make_unique<RenewableCertificateStorage>(parameters_, std::move(folder), fileName);
  return std::make_unique<CacheCleanup>(std::move(inner), self, parameters_, profile_);
}

}  // namespace Implementation

std::unique_ptr<FesSetup> CreateFesSetup(std::unique_ptr<AccountParameters> parameters,
                                         std::unique_ptr<rio_dir> storageFolder, Common::UString profile) {
  if (profile.empty()) profile = u"Default";
  auto setup = std::make_shared<Implementation::FesSetupFromRegistry>(
      std::shared_ptr<AccountParameters>(std::move(parameters)), std::shared_ptr<rio_dir>(std::move(storageFolder)),
      std::move(profile));
  return std::make_unique<Implementation::FesSetupProxy>(std::move(setup));
}

Common::UString GetFesAddressCacheRoot() {
  return Common::UString(Common::GetMessageText(Common::Msg::ProductSettingsKey)) + u"\\OnlineBackup\\FesAddressCache";
}

Common::UString GetFesCacheKeyPath(AccountParameters& parameters, const Common::UString& profile) {
  const Common::UString login = parameters.GetLogin();
  const Common::UString kind = parameters.GetAccountKind();
  return GetFesAddressCacheRoot() + u"\\" + profile + u"\\" + kind + u"\\" + MakeAccountHash(kind, login);
}

Common::UString MakeAccountHash(const Common::UString& kind, const Common::UString& login) {
  std::string input = Common::ConvertToUtf8(kind);
  input.push_back('\0');
  input += Common::ConvertToUtf8(login);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha256(), nullptr);
  char hex[2 * EVP_MAX_MD_SIZE + 1];
  Network::EncodeHexUpper(size, digest, hex);
  return Common::AsciiToWide(hex);
}

}  // namespace Tevlar
