// The binding over the engine's cloud storage client: its front-end address,
// its identity and the provider the engine asks for client certificates. The
// client holds its provider weakly: a provider that is gone answers every
// renewal with a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "archive/archive_api_remote.h"

namespace Kelvet::TevlrClient::Remote {

// Where a renewal puts the certificate (DER), the private key (DER) and the
// key type; both buffers come from __vqn_malloc and the engine frees them.
struct CertificateOutput {
  std::uint8_t** certificate;
  std::uint32_t* certificateSize;
  std::uint8_t** key;
  std::uint32_t* keySize;
  std::uint32_t* keyType;
};

// The failure a renewal answers the engine.
inline constexpr int kRenewalFailed = 18;

// A copy of the bytes in a buffer from __vqn_malloc, which the engine frees;
// none when the engine has no memory for it (or the size is 0).
std::uint8_t* CopyToEngineBuffer(const std::uint8_t* data, std::size_t size);

class CertificateProvider {
 public:
  virtual ~CertificateProvider() = default;
  // reason: the engine's (8 no certificate yet, 400 revoked, 401 expired, 402
  // unknown authority, ...). Answers 0 once the output is filled, else
  // kRenewalFailed.
  virtual int RenewCertificate(int reason, const CertificateOutput& output) = 0;
};

class Client {
 public:
  static std::shared_ptr<Client> Create(std::shared_ptr<ErrorFactory> factory, vqn_process* process);
  Client(std::shared_ptr<ErrorFactory> factory, remote_tevlr_client* handle);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  remote_tevlr_client* Get() const { return handle_; }
  // "host:port" of the storage front end.
  void SetHost(const std::string& address);
  void SetIdentity(const std::string& product, int a, int b, int c);
  // Registers the provider; the engine asks it for a certificate at once.
  void SetCertificateProvider(std::weak_ptr<CertificateProvider> provider);

 private:
  static int RenewCertificateCallback(remote_tevlr_client* client, void* context, int reason,
                                      std::uint8_t** certificate, std::uint32_t* certificateSize, std::uint8_t** key,
                                      std::uint32_t* keySize, std::uint32_t* keyType);

  std::shared_ptr<ErrorFactory> factory_;
  std::weak_ptr<CertificateProvider> provider_;
  remote_tevlr_client* handle_;
};

}  // namespace Kelvet::TevlrClient::Remote
