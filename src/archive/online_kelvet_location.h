// The cloud storage kind of archive location: its archives lie in a directory
// of the cloud storage, reached through the engine's cloud client. The client
// is given the front-end address from the access data provider when the
// location is built, and asks the location for client certificates through
// its renewal callback, on any engine thread, whenever it finds the
// certificate missing or refused.
//
// Build it held shared, then call SetCertificateProvider once. The client
// reaches the location only through a weak reference: a renewal after the
// location is gone fails.
#pragma once

#include <memory>
#include <string>

#include "archive/access_data_provider.h"
#include "archive/kelvet_location.h"
#include "archive/tevlr_client_remote.h"
#include "common/error.h"
#include "platform/thread_safety.h"

namespace ArchiveServer {

// The error the certificate storage raises after it dropped the account's
// certificate and cached front-end address; the location factory then builds
// the location once more.
inline constexpr std::uint32_t kErrorCertificateDropped = 0x2710003;
// A certificate the engine cannot be given.
inline constexpr std::uint32_t kErrorCertificateData = 0x2A00004;

// The identity the cloud client announces.
inline constexpr char kCloudClientIdentity[] = "lumvarin";

class OnlineKelvetLocation final : public KelvetLocation,
                                   public std::enable_shared_from_this<OnlineKelvetLocation>,
                                   public Kelvet::TevlrClient::Remote::CertificateProvider {
 public:
  // Gets the access data (the provider's cached data) and sets the client's
  // front-end address "host:port" and identity. Errors of the provider and
  // the client reach the caller.
  OnlineKelvetLocation(std::shared_ptr<Kelvet::Remote::Api> api, std::shared_ptr<Kelvet::ErrorFactory> errors,
                       std::shared_ptr<AccessDataProvider> provider, Common::UString path,
                       std::shared_ptr<ArchiveScheme> scheme, std::shared_ptr<Tracer> tracer);
  ~OnlineKelvetLocation() override;

  // Registers the location for renewals; the engine asks for a certificate at
  // once. A failure carries the last renewal failure as its reason.
  // std::bad_weak_ptr when the location is not held shared.
  void SetCertificateProvider();

  // Answers 0 with the certificate (DER), its private key (DER) and key type
  // in the output, or kRenewalFailed, keeping the failure for
  // SetCertificateProvider. Reason 8 uses the provider's cached access data;
  // every other reason refreshes it and renews the certificate first.
  int RenewCertificate(int reason, const Kelvet::TevlrClient::Remote::CertificateOutput& output) override;

  // The engine's name of a renewal reason, e.g. "VQN_ERR_SSL_UNKNOWN_CA".
  static const char* GetReasonName(int reason);

 protected:
  std::shared_ptr<Kelvet::IO::Directory> OpenDirectory(const std::string& path) override;
  // Paths of the cloud storage are no paths of the box.
  bool IsLink(const std::string& path) const override;

 private:
  const std::shared_ptr<Tracer> tracer_;
  Platform::Mutex renewalMutex_;
  Common::Error renewalError_ GUARDED_BY(renewalMutex_);
  const std::shared_ptr<AccessDataProvider> provider_;
  std::shared_ptr<Kelvet::TevlrClient::Remote::Client> client_;
};

// Builds a cloud location and registers it for renewals. When registering
// fails with kErrorCertificateDropped anywhere in its chain, the location is
// built and registered once more; any other failure of registering is traced
// at level 4 and reaches the caller, as do errors of building and of the
// second attempt.
std::shared_ptr<ArchiveLocation> CreateOnlineKelvetLocation(const std::shared_ptr<Kelvet::Remote::Api>& api,
                                                            const std::shared_ptr<Kelvet::ErrorFactory>& errors,
                                                            const Common::UString& path,
                                                            const std::shared_ptr<ArchiveScheme>& scheme,
                                                            const std::shared_ptr<Tracer>& tracer,
                                                            const std::shared_ptr<AccessDataProvider>& provider);

}  // namespace ArchiveServer
