// Certificate and key objects over OpenSSL.
//
// KeyData carries a private key as bytes: the program key type (4 bytes,
// little-endian, see ssl_utils.h) followed by the key's DER form.
// CertificateObject wraps an X.509 certificate with an optional private key
// and an optional chain of further certificates; CertIterator walks a copy of
// such a chain. Objects own copies of their OpenSSL objects, so nothing is
// shared between them; each is used by one thread at a time.
//
// Validity times are read as UTC: no time-zone bias is added.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/ustring.h"

namespace Network {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kErrorConvertTime = 0x30002;
inline constexpr std::uint32_t kErrorNoPrivateKey = 0x303F0;
inline constexpr std::uint32_t kErrorCertificateExport = 0x303F5;
inline constexpr std::uint32_t kErrorCertificateClone = 0x303F6;
inline constexpr std::uint32_t kErrorEmptyPrivateKey = 0x303FD;
inline constexpr std::uint32_t kErrorNoCertificateStore = 0x30406;

class KeyData {
 public:
  // The DER bytes without the key type; false for an object without bytes.
  virtual bool ExportDer(Bytes& out) const = 0;
  virtual std::uint32_t GetKeyType() const = 0;
  // Key type and DER bytes, as stored.
  virtual void ExportAll(Bytes& out) const = 0;
  virtual ~KeyData() = default;
};

// None for empty bytes.
std::unique_ptr<KeyData> CreateKeyData(const std::uint8_t* der, std::size_t size, std::uint32_t keyType);

template <typename T>
class CertIterator {
 public:
  // Moves on and drops the object made for the old position.
  virtual void Next() = 0;
  virtual bool IsValid() const = 0;
  // The object at the position (owned by the iterator until the next Next),
  // or none at the end.
  virtual T* Get() = 0;
  virtual const T* Get() const = 0;
  virtual ~CertIterator() = default;
};

enum CertificateFormat : int { kFormatDer = 0, kFormatPem = 1 };

class CertificateObject {
 public:
  virtual ~CertificateObject() = default;
  // Certificate and private key copied; the chain is not. Throws 0x303F6.
  virtual std::unique_ptr<CertificateObject> Clone() const = 0;
  // The subject's one-line name.
  virtual Common::UString GetDisplayName() const = 0;
  virtual bool KeyTypeIsNone() const = 0;
  virtual bool IsSelfIssued() const = 0;
  virtual bool KeyTypeIs9Or10() const = 0;
  virtual bool HasPrivateKey() const = 0;
  // Throws 0x303F0 without a key, 0x303FD for a key without DER form.
  virtual std::unique_ptr<KeyData> GetPrivateKey() const = 0;
  // The certificate's place in its store; no store exists here, so it
  // throws 0x30406.
  virtual Common::UString Path() const = 0;
  // DER, or PEM with the private key after the certificate when there is one.
  // Throws 0x303F5 (other formats, export failures) and 0x30002.
  virtual void GetCertificate(Bytes& out, int format) const = 0;
  virtual Common::UString GetIssuerName() const = 0;
  virtual Common::UString GetSubjectName() const = 0;
  // Milliseconds since 1970-01-01 UTC. Throws 0x30002 for a malformed time.
  virtual void GetValidity(std::int64_t& notBefore, std::int64_t& notAfter) const = 0;
  // The 20 bytes of the SHA-1 digest of the certificate.
  virtual void GetThumbprint(Bytes& out) const = 0;
  // Appends (short name, value text) per extension; true when there is any.
  virtual bool GetExtensions(std::vector<std::pair<std::string, std::string>>& out) const = 0;
  virtual std::unique_ptr<CertIterator<CertificateObject>> GetChain() const = 0;
  // Throws 0x30411 when the bytes are no DER certificate.
  virtual void AddToChain(const std::uint8_t* der, std::size_t size) = 0;
};

// Throws 0x30411 when the certificate or the key does not decode (the key
// type selects how the key's DER bytes are read).
std::unique_ptr<CertificateObject> CreateCertificateObject(const std::uint8_t* der, std::size_t size,
                                                           const KeyData& key);

// Milliseconds since 1970-01-01 of an ASN.1 UTCTime ("YYMMDDhhmm[ss]...",
// years below 50 in 20YY) or GeneralizedTime ("YYYYMMDDhhmm[ss]..."); the
// rest of the text (fractions, zone) is ignored. Throws 0x30002.
std::int64_t ConvertTime(int type, const unsigned char* text, std::size_t length);

}  // namespace Network
