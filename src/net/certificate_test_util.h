// Keys and self-signed certificates made on the fly for the tests.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "net/openssl_ptr.h"

namespace Network::Testing {

EvpPkeyPtr MakeEcKey();
EvpPkeyPtr MakeRsaKey();  // 2048 bits, made once and copied
// A certificate for `key` with the subject "CN=<commonName>, O=Veltora Test",
// self-signed unless `issuerKey` is given, valid until `notAfter` (an ASN.1
// time text), with a basic-constraints and a key-usage extension.
X509Ptr MakeCertificate(EVP_PKEY* key, const std::string& commonName, const char* notAfter = "20991231235959Z",
                        EVP_PKEY* issuerKey = nullptr);
std::vector<unsigned char> ToDer(X509* certificate);
std::vector<unsigned char> PrivateKeyToDer(EVP_PKEY* key);
std::string ToPem(X509* certificate);
std::string PrivateKeyToPem(EVP_PKEY* key);
std::string PublicKeyToPem(EVP_PKEY* key);

}  // namespace Network::Testing
