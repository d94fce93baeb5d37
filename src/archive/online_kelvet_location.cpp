/*
 * Opens an archive location in cloud storage through a remote client whose certificate is supplied
 * on demand. Construction reads the access data and sets the client's host. A second step,
 * possible only once a shared pointer owns the location, registers it as the client's certificate
 * provider. Certificate requests then arrive at RenewCertificate, which stores a failure under a
 * mutex so that the registration step can attach it to the error it raises. The factory at the end
 * runs both steps in order and retries once if a dropped certificate was the cause.
 */
#include "archive/online_kelvet_location.h"

#include <string.h>

#include <cstring>
#include <exception>
#include <utility>

#include "archive/archive_errors.h"
#include "common/safe_assert.h"

namespace ArchiveServer {
namespace {

using Kelvet::TevlrClient::Remote::CertificateOutput;

// The renewal code the certificate storage is given for an engine reason:
// 0 expired, 1 revoked, 2 unknown authority; -1 for a reason without its own
// code.
int GetRenewalCode(int reason) {
  switch (reason) {
    case VQN_ERR_SSL_CERTIFICATE_REVOKED: return 1;
    case VQN_ERR_SSL_CERTIFICATE_EXPIRED: return 0;
    case VQN_ERR_SSL_UNKNOWN_CA: return 2;
    // VQN_ERR_PEER_CERTIFICATE_REJECTED and VQN_ERR_INVALID, for example, end here.
    // RenewCertificate reports the -1 as a failed assertion and goes on with 0.
    default: return -1;
  }
}

[[noreturn]] void ThrowCertificateDataError(const char* text, const Common::ErrorLocation& location) {
  Common::ThrowError(MakeStatusError(kErrorCertificateData, text, 0, location));
}

// Gives one error for both missing access data and missing storage. The reference owns nothing, so
// the caller must hold on to the data while using it.
Tevlar::Client::CertificateStorage& RequireStorage(const std::shared_ptr<Backup::Online::TevlarAccessData>& data) {
  if (!data || !data->CertificateStorage) {
    Common::ThrowError(
        MakeStatusError(kErrorGeneric, "Cloud storage access data holds no certificate storage.", 0, ERROR_LOCATION));
  }
  return *data->CertificateStorage;
}

// Wipes key bytes before their memory is released.
struct WipedBytes {
  Network::Bytes bytes;
  ~WipedBytes() {
    // Unlike a plain memset, explicit_bzero is not optimised away just before the memory is freed.
    // As a destructor it also runs when an exception unwinds the scope.
    if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
  }
};

// Hands the certificate and its key to the engine in buffers it frees.
void FillCertificateOutput(const Network::CertificateObject& certificate, const CertificateOutput& output) {
  // A certificate without a key and a key that comes back null meet in the same error below.
  std::unique_ptr<Network::KeyData> key = certificate.HasPrivateKey() ? certificate.GetPrivateKey() : nullptr;
  if (!key) ThrowCertificateDataError("Certificate must have private key.", ERROR_LOCATION);
  Network::Bytes der;
  certificate.GetCertificate(der, Network::kFormatDer);
  WipedBytes blob;  // 4 bytes of key type, then the key in DER
  key->ExportAll(blob.bytes);
  // Guards the subtraction and the read of the key type below: with 3 bytes, size() - 4 would wrap
  // to a huge unsigned value. Exactly 4 bytes pass and give an empty key.
  if (blob.bytes.size() < 4) ThrowCertificateDataError("Private key blob too small.", ERROR_LOCATION);

  std::uint8_t* certificateBuffer = Kelvet::TevlrClient::Remote::CopyToEngineBuffer(der.data(), der.size());
  // A null buffer means out of memory only if there were bytes to copy.
  if (!certificateBuffer && !der.empty()) Common::ThrowError(Common::OutOfMemoryError());
  // A blob of 1200 bytes gives a key of 1196 bytes, copied from offset 4.
  const std::size_t keySize = blob.bytes.size() - 4;
  std::uint8_t* keyBuffer = Kelvet::TevlrClient::Remote::CopyToEngineBuffer(blob.bytes.data() + 4, keySize);
  if (!keyBuffer && keySize != 0) {
    // The engine has not yet been given this buffer, so it must be freed here. The outputs are
    // assigned only after the last possible throw, which leaves them untouched on failure.
    vqn_free(certificateBuffer);
    Common::ThrowError(Common::OutOfMemoryError());
  }
  std::uint32_t keyType = 0;
  // Copying the bytes avoids a misaligned read; the type is taken in the machine's own byte order.
  std::memcpy(&keyType, blob.bytes.data(), sizeof(keyType));

  *output.certificate = certificateBuffer;
  *output.certificateSize = static_cast<std::uint32_t>(der.size());
  *output.key = keyBuffer;
  *output.keySize = static_cast<std::uint32_t>(keySize);
  *output.keyType = keyType;
}

// A cloud directory keeps the client it was opened through alive.
struct CloudDirectory {
  std::shared_ptr<Kelvet::IO::Directory> directory;
  std::shared_ptr<Kelvet::TevlrClient::Remote::Client> client;
};

}  // namespace

OnlineKelvetLocation::OnlineKelvetLocation(std::shared_ptr<Kelvet::Remote::Api> api,
                                           std::shared_ptr<Kelvet::ErrorFactory> errors,
                                           std::shared_ptr<AccessDataProvider> provider, Common::UString path,
                                           std::shared_ptr<ArchiveScheme> scheme, std::shared_ptr<Tracer> tracer)
    : KelvetLocation(api, std::move(path), AR_MODE_APPEND, std::move(scheme), tracer),
      tracer_(std::move(tracer)),
      provider_(std::move(provider)),
      client_(Kelvet::TevlrClient::Remote::Client::Create(std::move(errors), api->GetProcess())) {
  // The check is on the member because the parameter has been moved from by now.
  if (!provider_) {
    Common::SafeAssertFailed("AccessDataProviderInstance", __FILE__, __LINE__);
    Common::ThrowError(
        MakeStatusError(kErrorGeneric, "Cloud storage location needs an access data provider.", 0, ERROR_LOCATION));
  }
  const std::shared_ptr<Backup::Online::TevlarAccessData> data = provider_->GetAccessData(tracer_);
  if (!data) {
    Common::ThrowError(MakeStatusError(kErrorGeneric, "No cloud storage access data.", 0, ERROR_LOCATION));
  }
  // Host "fes" and port 8443 give "fes:8443".
  client_->SetHost(data->FesHost + ":" + std::to_string(data->FesPort));
  client_->SetIdentity(kCloudClientIdentity, 1, 0, 1);
}

OnlineKelvetLocation::~OnlineKelvetLocation() = default;

const char* OnlineKelvetLocation::GetReasonName(int reason) {
  switch (reason) {
    case VQN_ERR_NOT_FOUND: return "VQN_ERR_NOT_FOUND";
    case VQN_ERR_INVALID: return "VQN_ERR_INVALID";
    case VQN_ERR_SSL_CERTIFICATE_REVOKED: return "VQN_ERR_SSL_CERTIFICATE_REVOKED";
    case VQN_ERR_SSL_CERTIFICATE_EXPIRED: return "VQN_ERR_SSL_CERTIFICATE_EXPIRED";
    case VQN_ERR_SSL_UNKNOWN_CA: return "VQN_ERR_SSL_UNKNOWN_CA";
    case VQN_ERR_PEER_CERTIFICATE_REJECTED: return "VQN_ERR_PEER_CERTIFICATE_REJECTED";
    default: return "UNDEFINED";
  }
}

// Must not be called from the constructor, since shared_from_this needs an owning shared pointer.
// The client gets a weak pointer because the location itself holds the client, and a strong one
// could form a cycle that keeps both alive.
void OnlineKelvetLocation::SetCertificateProvider() {
  std::shared_ptr<OnlineKelvetLocation> self = shared_from_this();
  try {
    client_->SetCertificateProvider(std::weak_ptr<Kelvet::TevlrClient::Remote::CertificateProvider>(self));
  } catch (const Common::Error& error) {
    Common::Error renewalError;
    {
      // The error is copied out so that the lock is not held while throwing or tracing.
      Platform::MutexLock lock(renewalMutex_);
      renewalError = renewalError_;
    }
    if (renewalError.IsFailure()) {
      // The caught error is const, so the renewal failure is added to a copy.
      // CreateOnlineKelvetLocation tests the combined error for kErrorCertificateDropped.
      Common::Error raised = error;
      raised.AddReason(renewalError);
      Common::ThrowError(raised);
    }
    tracer_->Trace(Common::kTraceInformation, kArchiveTraceFacility,
                   "tevlr_client_remote_set_certificate_renewal_fn returned error, but renew callback error is not "
                   "set.");
    throw;
  }
}

int OnlineKelvetLocation::RenewCertificate(int reason, const CertificateOutput& output) {
  const std::string described = std::string(GetReasonName(reason)) + " (" + std::to_string(reason) + ")";
  tracer_->Trace(Common::kTraceInformation, kArchiveTraceFacility, "RenewCertificate called with reason: %s",
                 described.c_str());
  Common::Error failure;
  try {
    std::shared_ptr<Backup::Online::TevlarAccessData> data;
    // With no certificate found, the provider's present access data is enough. Other reasons
    // refresh the data first and then renew in that refreshed storage, from which the certificate
    // is read below.
    if (reason == VQN_ERR_NOT_FOUND) {
      data = provider_->GetAccessData(tracer_);
    } else {
      int code = GetRenewalCode(reason);
      if (code < 0) {
        Common::SafeAssertFailed("!\"Unknown certificate renew reason.\"", __FILE__, __LINE__);
        code = 0;
      }
      data = provider_->Refresh(tracer_);
      RequireStorage(data).Renew(code);
    }
    const std::unique_ptr<Network::CertificateObject> certificate = RequireStorage(data).GetCertificate();
    if (!certificate) ThrowCertificateDataError("Certificate must have private key.", ERROR_LOCATION);
    FillCertificateOutput(*certificate, output);
    return 0;
  } catch (const Common::Error& error) {
    failure = error;
  } catch (const std::exception& exception) {
    // Nothing may leave the engine's callback: any failure is the engine's
    // failure status.
    failure = MakeStatusError(kErrorGeneric, exception.what(), 0, ERROR_LOCATION);
  }
  tracer_->TraceError(Common::kTraceError, failure, "Failed to renew cloud storage certificate.");
  // Locked only after tracing, so the mutex covers just the assignment that SetCertificateProvider
  // reads.
  Platform::MutexLock lock(renewalMutex_);
  renewalError_ = failure;
  return Kelvet::TevlrClient::Remote::kRenewalFailed;
}

std::shared_ptr<Kelvet::IO::Directory> OnlineKelvetLocation::OpenDirectory(const std::string& path) {
  auto holder =
      std::make_shared<CloudDirectory>(CloudDirectory{api_->OpenCloudDirectory(client_->Get(), path), client_});
  // The returned pointer addresses the directory but shares ownership of the holder, so the client
  // lives until the last copy is gone.
  return std::shared_ptr<Kelvet::IO::Directory>(holder, holder->directory.get());
}

bool OnlineKelvetLocation::IsLink(const std::string&) const { return false; }

std::shared_ptr<ArchiveLocation> CreateOnlineKelvetLocation(const std::shared_ptr<Kelvet::Remote::Api>& api,
                                                            const std::shared_ptr<Kelvet::ErrorFactory>& errors,
                                                            const Common::UString& path,
                                                            const std::shared_ptr<ArchiveScheme>& scheme,
                                                            const std::shared_ptr<Tracer>& tracer,
                                                            const std::shared_ptr<AccessDataProvider>& provider) {
  // Has no end condition: each pass returns, throws or, on the first pass only, continues. At most
  // two locations are built.
  for (int attempt = 0;; ++attempt) {
    // Errors of building the location are never retried.
    auto location = std::make_shared<OnlineKelvetLocation>(api, errors, provider, path, scheme, tracer);
    try {
      location->SetCertificateProvider();
      return location;
    } catch (const Common::Error& error) {
      // Retrying with a new location makes the constructor ask the provider for access data again
      // and set the host from it. A second failure of the same kind is thrown to the caller.
      if (attempt == 0 && error.Find(kErrorCertificateDropped).IsFailure()) {
        tracer->Trace(Common::kTraceInformation, kArchiveTraceFacility,
                      "Invalid certificate and fes uri have been dropped from cache.");
        continue;
      }
      // Only a first-attempt failure is traced here; one from the second attempt is just rethrown.
      if (attempt == 0) tracer->TraceError(Common::kTraceError, error, nullptr);
      throw;
    }
  }
}

}  // namespace ArchiveServer
