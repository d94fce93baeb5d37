/*
 * Wraps an engine client handle in a shared object and turns failing status codes into errors
 * thrown by the factory. Create allocates the handle, the Client holds it from then on, and the
 * destructor gives it back to the engine. Renewal requests come in through a static callback,
 * which finds the Client in its context pointer and hands the request to the provider.
 */
#include "archive/tevlr_client_remote.h"

#include <cstring>
#include <new>
#include <stdexcept>

namespace Kelvet::TevlrClient::Remote {

namespace {

// The second throw keeps the [[noreturn]] promise even if the factory returns; without it control
// would run off the end.
[[noreturn]] void Fail(ErrorFactory& factory, int status, const char* text, const Common::ErrorLocation& location) {
  factory.Throw(status, kMaskClient, text, location);
  throw std::logic_error("Error factory did not throw the error.");
}

}  // namespace

std::uint8_t* CopyToEngineBuffer(const std::uint8_t* data, std::size_t size) {
  // One allocation record for every renewal buffer, registered on first use.
  static vqn_malloc_item item;
  // The initializer of a function static runs once, even with several threads calling, so the
  // record is set up before any allocation uses it.
  static const bool registered = (vqn_malloc_item_init(&item, __FILE__, __LINE__), true);
  (void)registered;
  if (size == 0) return nullptr;
  auto* buffer = static_cast<std::uint8_t*>(__vqn_malloc(&item, 1, size));
  if (buffer) std::memcpy(buffer, data, size);
  return buffer;
}

std::shared_ptr<Client> Client::Create(std::shared_ptr<ErrorFactory> factory, vqn_process* process) {
  remote_tevlr_client* handle = remote_tevlr_client_alloc(process);
  if (!handle) throw std::bad_alloc();
  return std::make_shared<Client>(std::move(factory), handle);
}

Client::Client(std::shared_ptr<ErrorFactory> factory, remote_tevlr_client* handle)
    : factory_(std::move(factory)), handle_(handle) {}

Client::~Client() { remote_tevlr_client_put(handle_); }

void Client::SetHost(const std::string& address) {
  const int status = remote_tevlr_client_set_host(handle_, address.c_str());
  if (status < 0) {
    factory_->ThrowForItem(status, kMaskClient, "Failed to set cloud storage address.", address, ERROR_LOCATION);
    throw std::logic_error("Error factory did not throw the error.");
  }
}

void Client::SetIdentity(const std::string& product, int a, int b, int c) {
  const int status = remote_tevlr_client_set_ident(handle_, product.c_str(), a, b, c);
  if (status < 0) Fail(*factory_, status, "Failed to set client identity for cloud storage.", ERROR_LOCATION);
}

void Client::SetCertificateProvider(std::weak_ptr<CertificateProvider> provider) {
  // Stored before the registration, because the engine may call back during it and the callback
  // reads provider_.
  provider_ = std::move(provider);
  // The engine keeps a plain pointer to this object; the deleted copy operations leave it one
  // fixed address.
  const int status = remote_tevlr_client_set_certificate_renewal_fn(handle_, RenewCertificateCallback, this);
  if (status != 0) Fail(*factory_, status, "Failed to setup cloud storage certificate renewal.", ERROR_LOCATION);
}

int Client::RenewCertificateCallback(remote_tevlr_client*, void* context, int reason, std::uint8_t** certificate,
                                     std::uint32_t* certificateSize, std::uint8_t** key, std::uint32_t* keySize,
                                     std::uint32_t* keyType) {
  auto* self = static_cast<Client*>(context);
  // The locked pointer keeps the provider alive until the renewal returns, even if its last owner
  // lets go meanwhile.
  std::shared_ptr<CertificateProvider> provider = self ? self->provider_.lock() : nullptr;
  if (!provider) return kRenewalFailed;
  return provider->RenewCertificate(reason, CertificateOutput{certificate, certificateSize, key, keySize, keyType});
}

}  // namespace Kelvet::TevlrClient::Remote
