// Signing and verifying the signing input of a JSON Web Token (header part,
// ".", payload part) with the algorithm its "alg" text names, and turning key
// bytes into OpenSSL keys. Families: HMAC (HS*), RSA PKCS #1 v1.5 (RS*) and
// ECDSA in OpenSSL's DER encoding (ES*), each with the SHA digest the rest of
// the name selects; "", "none" and "NONE" name the unsigned algorithm.
//
// Every algorithm signs and verifies only with a key of its own family: an
// HMAC secret never verifies an RS or ES token and an RSA key never an HS
// one (0x27B0002). MACs are compared in constant time.
//
// Errors (thrown): 0x27B0001 unsupported algorithm, 0x27B0002 invalid key,
// 0x27B0003 failed OpenSSL step, 0xFFF2 out of memory. Everything here is
// re-entrant; algorithm objects are immutable.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <openssl/types.h>

namespace Network::JWT {

inline constexpr std::uint32_t kErrorAlgorithm = 0x27B0001;
inline constexpr std::uint32_t kErrorInvalidKey = 0x27B0002;
inline constexpr std::uint32_t kErrorSigning = 0x27B0003;

// An OpenSSL key; empty means no key.
using Key = std::shared_ptr<EVP_PKEY>;
using Signature = std::vector<std::uint8_t>;

enum KeyKind : std::int32_t {
  None = 0,
  PrivateKeyPem = 1,
  PublicKeyPem = 2,
  CertificatePem = 3,
  HmacSecret = 4,
};

class Algorithm {
 public:
  virtual ~Algorithm() = default;
  // The signature of header "." payload (the base64url parts as they stand).
  virtual Signature Sign(std::string_view header, std::string_view payload, const Key& key) const = 0;
  // True when `signature` belongs to header "." payload under `key`.
  virtual bool Verify(std::string_view header, std::string_view payload, const Signature& signature,
                      const Key& key) const = 0;
};

// True for the names of the unsigned algorithm: "", "none", "NONE".
bool IsUnsignedAlgorithm(std::string_view alg);
// Throws 0x27B0001 for a name it does not support.
std::shared_ptr<Algorithm> GetAlgorithm(std::string_view alg);

// A key from bytes: the raw secret (HmacSecret), or PEM text of a public key,
// a certificate (its public key) or an unencrypted private key. None gives
// the empty key. Throws 0x27B0002 for an empty secret, text that does not
// parse and unknown kinds.
Key LoadKeyFromMemory(const void* bytes, std::int32_t length, KeyKind kind);
// Takes `key` over; throws 0x27B0002 for none.
Key MakeEvpKey(EVP_PKEY* key);

}  // namespace Network::JWT
