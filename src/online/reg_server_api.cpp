#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "common/utf8.h"
#include "file/file.h"
#include "net/openssl_ptr.h"
#include "online/reg_server_connection.h"
#include "online/registration_server.h"

namespace Tevlar {
namespace {

using X509ReqPtr = std::unique_ptr<X509_REQ, Network::OpenSslDeleter<X509_REQ_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Network::OpenSslDeleter<EVP_PKEY_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, Network::OpenSslDeleter<BIO_free>>;

constexpr int kRsaBits = 2048;

Network::EvpPkeyPtr GenerateKey() {
  PkeyCtxPtr context(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
  EVP_PKEY* key = nullptr;
  // The public exponent is OpenSSL's default, 65537.
  if (!context || EVP_PKEY_keygen_init(context.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), kRsaBits) <= 0 || EVP_PKEY_generate(context.get(), &key) <= 0) {
    ERR_clear_error();
    Common::ThrowError(Common::Error(kErrorRsaKey, u"Internal error: Failed to generate an RSA key.",
                                     ERROR_LOCATION_AT("CreateCertificate", 55)));
  }
  return Network::EvpPkeyPtr(key);
}

// A DER signing request with an empty subject, signed with SHA-256.
std::vector<std::uint8_t> MakeRequest(EVP_PKEY* key) {
  X509ReqPtr request(X509_REQ_new());
  if (!request || X509_REQ_set_version(request.get(), X509_REQ_VERSION_1) != 1 ||
      X509_REQ_set_pubkey(request.get(), key) != 1 || X509_REQ_sign(request.get(), key, EVP_sha256()) <= 0 ||
      X509_REQ_verify(request.get(), key) != 1) {
    ERR_clear_error();
    Common::ThrowError(Common::Error(kErrorSignRequest, u"Internal error: Failed to sign the certificate.",
                                     ERROR_LOCATION_AT("CreateCertificate", 65)));
  }
  const int length = i2d_X509_REQ(request.get(), nullptr);
  std::vector<std::uint8_t> der(length > 0 ? static_cast<std::size_t>(length) : 0);
  unsigned char* out = der.data();
  if (length <= 0 || i2d_X509_REQ(request.get(), &out) != length) {
    ERR_clear_error();
    Common::ThrowError(Common::Error(kErrorSignRequest, u"Internal error: Failed to sign the certificate.",
                                     ERROR_LOCATION_AT("CreateCertificate", 65)));
  }
  return der;
}

[[noreturn]] void ThrowFileError(std::uint32_t code, const char16_t* text, file_object& file,
                                 Common::ErrorLocation location) {
  ERR_clear_error();
  Common::Error error(code, text, location);
  Common::Error reason = TakeLastError(file);
  if (reason.IsFailure()) error.AddReason(reason);
  Common::ThrowError(error);
}

// Writes the PEM text that `write` puts into a fresh BIO of `method` (a
// cleansing one for the key) to the file.
template <typename Writer>
void WritePem(rio_file& output, const BIO_METHOD* method, Writer write, Common::ErrorLocation location) {
  constexpr const char16_t* kWriteFailed = u"Internal error: Failed to write to x509 file.";
  BioPtr bio(BIO_new(method));
  if (!bio || !write(bio.get())) ThrowFileError(kErrorWriteX509File, kWriteFailed, output, location);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  std::size_t written = 0;
  output.Write(data, static_cast<std::size_t>(size > 0 ? size : 0), written);
  if (output.HasError() || written != static_cast<std::size_t>(size)) {
    ThrowFileError(kErrorWriteX509File, kWriteFailed, output, location);
  }
}

class Api : public RegistrationServer {
 public:
  explicit Api(std::unique_ptr<RegServer::RpcRequest> executor) : executor_(std::move(executor)) {}

  Common::UString GetDatacenterAddress(const std::string& cipher) override {
    // The cipher is Base64 text already and is sent as it is.
    XmlRpc::MethodResponse response = executor_->Execute({"GetDatacenterAddress", {XmlRpc::Value::Base64Text(cipher)}});
    return DecodeUtf8(response.value.AsString());
  }

  void CreateCertificate(const std::string& cipher, rio_file& output) override {
    Network::EvpPkeyPtr key = GenerateKey();
    const std::vector<std::uint8_t> request = MakeRequest(key.get());
    XmlRpc::MethodResponse response = executor_->Execute(
        {"CreateAccountCertificate", {XmlRpc::Value::Base64Text(cipher), XmlRpc::Value::Base64Bytes(request)}});
    const std::vector<std::uint8_t> der = response.value.AsBase64Bytes();
    const unsigned char* in = der.data();
    Network::X509Ptr certificate(d2i_X509(nullptr, &in, static_cast<long>(der.size())));
    if (!certificate) {
      ERR_clear_error();
      Common::ThrowError(Common::Error(kErrorWriteX509File, u"Internal error: Failed to write to x509 file.",
                                       ERROR_LOCATION_AT("CreateCertificate", 96)));
    }
    if (output.HasError()) {
      ThrowFileError(kErrorCreateX509File, u"Internal error: Failed to create x509 file.", output,
                     ERROR_LOCATION_AT("CreateCertificate", 88));
    }
    WritePem(
        output, BIO_s_mem(), [&](BIO* bio) { return PEM_write_bio_X509(bio, certificate.get()) == 1; },
        ERROR_LOCATION_AT("CreateCertificate", 96));
    WritePem(
        output, BIO_s_secmem(),
        [&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1; },
        ERROR_LOCATION_AT("CreateCertificate", 104));
    output.Flush();
    if (output.HasError()) {
      ThrowFileError(kErrorWriteX509File, u"Internal error: Failed to write to x509 file.", output,
                     ERROR_LOCATION_AT("CreateCertificate", 104));
    }
  }

 private:
  std::unique_ptr<RegServer::RpcRequest> executor_;
};

std::unique_ptr<RegistrationServer> MakeApi(const Common::UString& host, int port, const std::string& proxyHost,
                                            int proxyPort) {
  const std::string narrow = Common::WideToAscii(host);
  return RegServer::CreateApiOver(RegServer::CreateConnectionPool(
      RegServer::MakePoolKey(narrow, port),
      RegServer::CreateConnectionWithRetries(RegServer::CreateSslConnection(narrow, port, proxyHost, proxyPort))));
}

bool HasUnpairedSurrogate(const Common::UString& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return true;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return true;
    }
  }
  return false;
}

}  // namespace

namespace RegServer {

std::unique_ptr<RegistrationServer> CreateApiOver(std::unique_ptr<RpcRequest> executor) {
  return std::make_unique<Api>(std::move(executor));
}

std::unique_ptr<RegistrationServer> CreateApi(const Common::UString& host, int port) {
  return MakeApi(host, port, std::string(), 0);
}

std::unique_ptr<RegistrationServer> CreateApiWithProxy(const Common::UString& host, int port,
                                                       const std::string& proxyHost, int proxyPort) {
  return MakeApi(host, port, proxyHost, proxyPort);
}

}  // namespace RegServer

Common::UString DecodeUtf8(const std::string& text) {
  Common::UString out;
  if (!Common::TryConvertFromUtf8(out, text.data(), static_cast<std::ptrdiff_t>(text.size()))) {
    Common::ThrowError(Common::Error(kErrorUtf8Decode,
                                     u"Internal error: Failed to convert the string from UTF-8 to a wide string.",
                                     ERROR_LOCATION_AT("DecodeUtf8", 42)));
  }
  return out;
}

std::string ConvertString(const Common::UString& text) {
  if (HasUnpairedSurrogate(text)) {
    Common::ThrowError(Common::Error(kErrorUtf8Encode,
                                     u"Internal error: Failed to convert the string from a wide string to UTF-8.",
                                     ERROR_LOCATION_AT("ConvertString", 128)));
  }
  std::string out;
  Common::TryConvertToUtf8(out, text.data(), static_cast<std::ptrdiff_t>(text.size()));
  return out;
}

}  // namespace Tevlar
