// Helpers of the tests (kept in a *_test.cpp file so that they are built
// into the test program only).
#include "net/certificate_test_util.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <memory>

namespace Network::Testing {

namespace {

// The data pointer refers to memory the BIO owns and is not NUL-terminated, so the text is copied
// by length while the BIO still lives.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

template <typename Write>
std::string WritePem(Write write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  write(bio.get());
  return BioText(bio.get());
}

// The certificate serves as both issuer and subject of the context. X509_add_ext stores a
// duplicate (-1 appends it), so the extension built here still has to be freed.
void AddExtension(X509* certificate, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

}  // namespace

EvpPkeyPtr MakeEcKey() { return EvpPkeyPtr(EVP_EC_gen("P-256")); }

// The static pointer keeps one reference for the life of the program, and each caller gets another
// through EVP_PKEY_up_ref, which its EvpPkeyPtr gives back. Without that, the first release would
// destroy the key for later callers.
EvpPkeyPtr MakeRsaKey() {
  static EVP_PKEY* shared = EVP_RSA_gen(2048);
  EVP_PKEY_up_ref(shared);
  return EvpPkeyPtr(shared);
}

X509Ptr MakeCertificate(EVP_PKEY* key, const std::string& commonName, const char* notAfter, EVP_PKEY* issuerKey) {
  X509Ptr certificate(X509_new());
  X509* x = certificate.get();
  // The field counts from zero: 2 means X.509 v3, the version that may carry extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  ASN1_TIME_set_string(X509_getm_notBefore(x), "20200101000000Z");
  ASN1_TIME_set_string(X509_getm_notAfter(x), notAfter);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Veltora Test"), -1, -1,
                             0);
  X509_NAME* issuer = X509_get_issuer_name(x);
  X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(issuerKey ? "Issuer" : commonName.c_str()), -1, -1,
                             0);
  // A self-signed certificate takes the whole subject as its issuer, O included. The name filled
  // in above remains only when issuerKey is given, as plain CN=Issuer.
  if (!issuerKey) {
    X509_set_issuer_name(x, name);
  }
  X509_set_pubkey(x, key);
  AddExtension(x, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(x, NID_key_usage, "keyCertSign");
  // Signing comes last, since the signature covers the fields and extensions set above.
  X509_sign(x, issuerKey ? issuerKey : key, EVP_sha256());
  return certificate;
}

// The first i2d_X509 call only measures. The second moves p past the output, which is why it gets
// a separate pointer.
std::vector<unsigned char> ToDer(X509* certificate) {
  int length = i2d_X509(certificate, nullptr);
  std::vector<unsigned char> der(static_cast<std::size_t>(length));
  unsigned char* p = der.data();
  i2d_X509(certificate, &p);
  return der;
}

std::vector<unsigned char> PrivateKeyToDer(EVP_PKEY* key) {
  int length = i2d_PrivateKey(key, nullptr);
  std::vector<unsigned char> der(static_cast<std::size_t>(length));
  unsigned char* p = der.data();
  i2d_PrivateKey(key, &p);
  return der;
}

std::string ToPem(X509* certificate) {
  return WritePem([&](BIO* bio) { PEM_write_bio_X509(bio, certificate); });
}

std::string PrivateKeyToPem(EVP_PKEY* key) {
  // No cipher is given, so the key is written unencrypted.
  return WritePem([&](BIO* bio) { PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

std::string PublicKeyToPem(EVP_PKEY* key) {
  return WritePem([&](BIO* bio) { PEM_write_bio_PUBKEY(bio, key); });
}

}  // namespace Network::Testing
