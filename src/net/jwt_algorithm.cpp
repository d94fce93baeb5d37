/*
 * Signs and verifies token parts through OpenSSL's EVP interface and builds the keys for it.
 * GetAlgorithm turns an "alg" text into an object that holds just a digest; the key arrives with
 * each call and must pass the family check before OpenSSL uses it. Unusable keys and failed steps
 * leave through Throw, while a signature that does not match is an ordinary false.
 */
#include "net/jwt_algorithm.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>

#include "common/error.h"
#include "common/message_catalog.h"
#include "net/openssl_ptr.h"
#include "net/ssl_utils.h"

namespace Network::JWT {

namespace {

// OpenSSL's queued errors are dropped: the thrown error says what failed.
[[noreturn]] void Throw(std::uint32_t code, Common::MessageId text, Common::ErrorLocation location) {
  // The queue belongs to the thread, and later calls such as SSL_get_error look at it, so a stale
  // entry could be taken for a failure of an unrelated connection.
  ERR_clear_error();
  Common::ThrowError(Common::Error(code, Common::GetMessageText(text), location));
}

// Each operation gets its own context, which is why one const algorithm object can serve several
// threads.
EvpMdCtxPtr NewDigestContext() {
  EvpMdCtxPtr context(EVP_MD_CTX_new());
  if (!context) Common::ThrowError(Common::OutOfMemoryError());
  return context;
}

class NoneAlgorithm final : public Algorithm {
 public:
  Signature Sign(std::string_view, std::string_view, const Key&) const override { return {}; }
  // True for whatever is passed, so this result says nothing about a token. SignatureVerifies in
  // jwt.cpp throws for unsigned names before it would get here.
  bool Verify(std::string_view, std::string_view, const Signature&, const Key&) const override { return true; }
};

class OpenSSLAlgorithm : public Algorithm {
 public:
  explicit OpenSSLAlgorithm(const EVP_MD* digest) : digest_(digest) {}

  Signature Sign(std::string_view header, std::string_view payload, const Key& key) const override {
    if (!CheckKeyType(key)) Throw(kErrorInvalidKey, Common::Msg::JwtKeyInvalid, ERROR_LOCATION);
    EvpMdCtxPtr context = NewDigestContext();
    std::size_t length = 0;
    // Three updates hash the same bytes as one joined "header.payload" string, without building
    // it. The last call has no buffer and only reports the maximum signature length, leaving the
    // context ready for the real final call.
    if (EVP_DigestSignInit(context.get(), nullptr, digest_, nullptr, key.get()) != 1 ||
        EVP_DigestSignUpdate(context.get(), header.data(), header.size()) != 1 ||
        EVP_DigestSignUpdate(context.get(), ".", 1) != 1 ||
        EVP_DigestSignUpdate(context.get(), payload.data(), payload.size()) != 1 ||
        EVP_DigestSignFinal(context.get(), nullptr, &length) != 1) {
      Throw(kErrorSigning, Common::Msg::JwtSigningFailed, ERROR_LOCATION);
    }
    Signature signature(length);
    if (EVP_DigestSignFinal(context.get(), signature.data(), &length) != 1) {
      Throw(kErrorSigning, Common::Msg::JwtSigningFailed, ERROR_LOCATION);
    }
    // The first length is an upper bound. A DER-encoded P-256 signature may need up to 72 bytes
    // but often takes 70 or 71, and the unused tail must not become part of the signature.
    signature.resize(length);
    return signature;
  }

  bool Verify(std::string_view header, std::string_view payload, const Signature& signature,
              const Key& key) const override {
    EvpMdCtxPtr context = NewDigestContext();
    // The key's family must be the algorithm's: the key type alone must never
    // choose the operation.
    if (!CheckKeyType(key) || EVP_DigestVerifyInit(context.get(), nullptr, digest_, nullptr, key.get()) != 1) {
      Throw(kErrorInvalidKey, Common::Msg::JwtKeyInvalid, ERROR_LOCATION);
    }
    if (EVP_DigestVerifyUpdate(context.get(), header.data(), header.size()) != 1 ||
        EVP_DigestVerifyUpdate(context.get(), ".", 1) != 1) {
      Throw(kErrorSigning, Common::Msg::JwtSigningFailed, ERROR_LOCATION);
    }
    // The final call returns 0 for a mismatch and may return a negative value for other errors;
    // comparing with 1 turns both into false.
    const bool verified = EVP_DigestVerifyUpdate(context.get(), payload.data(), payload.size()) == 1 &&
                          EVP_DigestVerifyFinal(context.get(), signature.data(), signature.size()) == 1;
    // A mismatch does not pass through Throw, so the queue is emptied here.
    if (!verified) ERR_clear_error();
    return verified;
  }

  // True when the key's base type fits the family; false for no key.
  virtual bool CheckKeyType(const Key& key) const = 0;

 private:
  // Points to a digest object owned by OpenSSL; it is not freed here.
  const EVP_MD* digest_;
};

// The key type names of the families.
inline constexpr char kRsa[] = "RSA";
inline constexpr char kEc[] = "EC";
inline constexpr char kHmac[] = "HMAC";

// The parameter is the address of a name, which a string literal cannot supply; hence the named
// arrays above.
template <const char* kKeyType>
class FamilyAlgorithm : public OpenSSLAlgorithm {
 public:
  using OpenSSLAlgorithm::OpenSSLAlgorithm;
  bool CheckKeyType(const Key& key) const override { return key && EVP_PKEY_is_a(key.get(), kKeyType) == 1; }
};

using RSAAlgorithm = FamilyAlgorithm<kRsa>;
using ECAlgorithm = FamilyAlgorithm<kEc>;

class HMACAlgorithm final : public FamilyAlgorithm<kHmac> {
 public:
  using FamilyAlgorithm::FamilyAlgorithm;
  // OpenSSL's DigestVerify calls do not support HMAC, so the MAC is computed again and compared.
  // Sign also does the key check and throws for a key of another family.
  bool Verify(std::string_view header, std::string_view payload, const Signature& signature,
              const Key& key) const override {
    Signature computed = Sign(header, payload, key);
    // Constant time; with different lengths the computed bytes are compared
    // with themselves so that the time does not depend on the input.
    const bool sameLength = computed.size() == signature.size();
    const std::uint8_t* other = sameLength ? signature.data() : computed.data();
    // The comparison stands first so that it runs for any length. A 31-byte signature for HS256
    // compares the 32 computed bytes with themselves, which gives 0, and only sameLength then
    // refuses it.
    return CRYPTO_memcmp(computed.data(), other, computed.size()) == 0 && sameLength;
  }
};

}  // namespace

// Only these spellings count: "None" is not among them, and its four characters fail the length
// check in GetAlgorithm.
bool IsUnsignedAlgorithm(std::string_view alg) { return alg.empty() || alg == "none" || alg == "NONE"; }

std::shared_ptr<Algorithm> GetAlgorithm(std::string_view alg) {
  if (IsUnsignedAlgorithm(alg)) return std::make_shared<NoneAlgorithm>();
  // The length test comes first so that alg[1] exists. A zero byte is refused because c_str()
  // below would end there, and "HS256\0x" would be looked up as "sha256".
  if (alg.size() < 5 || (alg[1] != 'S' && alg[1] != 's') || alg.find('\0') != std::string_view::npos) {
    Throw(kErrorAlgorithm, Common::Msg::JwtAlgorithmNotSupported, ERROR_LOCATION);
  }
  // "HS256" gives "sha256" and "RS384" gives "sha384". "PS256" also finds a digest, but its first
  // letter is refused by the switch.
  const std::string digestName = "sha" + std::string(alg.substr(2));
  const EVP_MD* digest = EVP_get_digestbyname(digestName.c_str());
  if (!digest) Throw(kErrorAlgorithm, Common::Msg::JwtAlgorithmNotSupported, ERROR_LOCATION);
  switch (alg[0]) {
    case 'H':
    case 'h': return std::make_shared<HMACAlgorithm>(digest);
    case 'R':
    case 'r': return std::make_shared<RSAAlgorithm>(digest);
    case 'E':
    case 'e': return std::make_shared<ECAlgorithm>(digest);
    default: Throw(kErrorAlgorithm, Common::Msg::JwtAlgorithmNotSupported, ERROR_LOCATION);
  }
}

// Accepts the result of an OpenSSL call directly, so the loaders below need no null checks of
// their own for the key.
Key MakeEvpKey(EVP_PKEY* key) {
  if (!key) Throw(kErrorInvalidKey, Common::Msg::JwtKeyInvalid, ERROR_LOCATION);
  return Key(key, EVP_PKEY_free);  // a failed allocation frees the key before throwing
}

Key LoadKeyFromMemory(const void* bytes, std::int32_t length, KeyKind kind) {
  if (kind == None) return {};
  // Negative lengths must stop here: BIO_new_mem_buf takes one to mean zero-terminated text and
  // would measure it itself.
  if (length <= 0 || !bytes) Throw(kErrorInvalidKey, Common::Msg::JwtKeyInvalid, ERROR_LOCATION);
  if (kind == HmacSecret) {
    return MakeEvpKey(EVP_PKEY_new_mac_key(EVP_PKEY_HMAC, nullptr, static_cast<const unsigned char*>(bytes), length));
  }
  // The BIO reads the caller's bytes in place; they have to stay valid until this function
  // returns, not longer.
  BioOwner bio(BIO_new_mem_buf(bytes, length), BIO_free);
  if (!bio) Throw(kErrorInvalidKey, Common::Msg::JwtKeyInvalid, ERROR_LOCATION);
  switch (kind) {
    case PublicKeyPem: return MakeEvpKey(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    case CertificatePem: {
      X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
      if (!certificate) Throw(kErrorInvalidKey, Common::Msg::JwtKeyInvalid, ERROR_LOCATION);
      // X509_get_pubkey returns a reference of its own, so the key outlives the certificate freed
      // at the end of this block.
      return MakeEvpKey(X509_get_pubkey(certificate.get()));
    }
    case PrivateKeyPem: {
      // No pass phrase: an encrypted key is refused instead of prompting.
      static char empty[] = "";
      return MakeEvpKey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, empty));
    }
    default: Throw(kErrorInvalidKey, Common::Msg::JwtKeyInvalid, ERROR_LOCATION);
  }
}

}  // namespace Network::JWT
