/*
 * Wraps an OpenSSL certificate, with an optional private key and a list of further certificates,
 * behind the CertificateObject interface. CreateCertificateObject decodes both parts from DER and
 * throws when either fails; the object then answers questions about names, validity, thumbprint
 * and extensions, and exports itself as DER or PEM. Private keys travel as KeyData, one buffer
 * holding a key type and the key's DER form. Chain certificates are added one at a time and handed
 * out as copies through an iterator. ConvertTime turns certificate times into milliseconds since
 * 1970 without using the local time zone.
 */
#include "net/certificate.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <limits>

#include "common/error.h"
#include "common/message_catalog.h"
#include "common/trace.h"
#include "common/utf8.h"
#include "net/openssl_ptr.h"
#include "net/ssl_utils.h"

namespace Network {

namespace {

// Traces a decoding failure at level 3 and throws it.
[[noreturn]] void ThrowSslFailure(Common::MessageId text) {
  Common::Error error = GetSslErrors(Common::GetMessageText8(text));
  // DecodeCertificate can fail on size alone, before OpenSSL has run and recorded anything. A
  // success value must not be thrown as the failure, so a plain error with the same text takes its
  // place.
  if (error.IsSuccess())
    error = Common::Error(kErrorSsl, std::string(Common::GetMessageText8(text)) + ": \n", ERROR_LOCATION);
  try {
    Common::TraceError(Common::kTraceWarning, error);
  } catch (...) {
    // The error itself is what the caller needs.
  }
  Common::ThrowError(error);
}

X509Ptr DecodeCertificate(const std::uint8_t* der, std::size_t size) {
  // The d2i functions advance the pointer they are given, hence the local copy. They also take the
  // size as a long, so a size that does not fit is treated as a failed decoding instead of being
  // cast to a wrong length.
  const unsigned char* p = der;
  X509Ptr certificate(size <= static_cast<std::size_t>(std::numeric_limits<long>::max())
                          ? d2i_X509(nullptr, &p, static_cast<long>(size))
                          : nullptr);
  if (!certificate) ThrowSslFailure(Common::Msg::CertRestoreFailed);
  return certificate;
}

// The DER form of a private key; empty when it has none.
Bytes PrivateKeyDer(EVP_PKEY* key) {
  // With a null target the call only measures; the second call writes into the buffer of that
  // size.
  int length = i2d_PrivateKey(key, nullptr);
  if (length <= 0) return {};
  Bytes der(static_cast<std::size_t>(length));
  // The call moves p past the bytes written, so der.data() itself cannot be handed over.
  unsigned char* p = der.data();
  length = i2d_PrivateKey(key, &p);
  if (length <= 0) return {};
  der.resize(static_cast<std::size_t>(length));
  return der;
}

// Gives null when the bytes do not decode as a key of evpType. It does not throw, so the caller
// has to check.
EvpPkeyPtr DecodePrivateKey(int evpType, const Bytes& der) {
  const unsigned char* p = der.data();
  return EvpPkeyPtr(d2i_PrivateKey(evpType, nullptr, &p, static_cast<long>(der.size())));
}

Common::UString Widen(const char* text) { return Common::AsciiToWide(text); }

Common::UString OneLine(const X509_NAME* name) {
  // A longer name is cut to fit this buffer, whereas GetDisplayName lets OpenSSL allocate the full
  // line. The two can therefore differ for the same subject.
  char buffer[256];
  if (!X509_NAME_oneline(name, buffer, sizeof buffer)) return {};
  return Widen(buffer);
}

// Does not check its input: ConvertTime makes sure that both characters are digits first.
int TwoDigits(const unsigned char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

// Days from 1970-01-01 to a date of the Gregorian calendar.
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, so that a leap day falls at the end of its year; January and
  // February belong to the year before.
  year -= month <= 2;
  // An era is 400 years, or 146097 days, after which the calendar repeats. Subtracting 399 makes
  // the division round down for negative years.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
  // The fraction gives the days before a month counted from March: 0 for March, 155 / 5 = 31 for
  // April, 308 / 5 = 61 for May.
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01. For 2000-03-01 the era is 5 and
  // the day of the era 0, giving 730485 - 719468 = 11017.
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

// The buffer starts with the key type in four bytes, lowest byte first, and the key's DER form
// follows. A buffer shorter than four bytes holds neither: ExportDer then returns false and leaves
// its output alone, and GetKeyType answers 0.
class KeyDataImpl final : public KeyData {
 public:
  explicit KeyDataImpl(Bytes buffer) : buffer_(std::move(buffer)) {}
  bool ExportDer(Bytes& out) const override {
    if (buffer_.size() < 4) return false;
    out.assign(buffer_.begin() + 4, buffer_.end());
    return true;
  }
  std::uint32_t GetKeyType() const override {
    if (buffer_.size() < 4) return 0;
    // Each byte is widened before the shift; as a plain int, a high byte of 0x80 or more would be
    // shifted into the sign bit.
    return static_cast<std::uint32_t>(buffer_[0]) | static_cast<std::uint32_t>(buffer_[1]) << 8 |
           static_cast<std::uint32_t>(buffer_[2]) << 16 | static_cast<std::uint32_t>(buffer_[3]) << 24;
  }
  // Includes the four type bytes, unlike ExportDer.
  void ExportAll(Bytes& out) const override { out = buffer_; }

 private:
  Bytes buffer_;
};

std::unique_ptr<KeyData> MakeKeyData(const std::uint8_t* der, std::size_t size, std::uint32_t keyType) {
  Bytes buffer(4 + size);
  // Must match GetKeyType: type 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) buffer[i] = static_cast<std::uint8_t>(keyType >> (8 * i));
  if (size) std::memcpy(buffer.data() + 4, der, size);
  return std::make_unique<KeyDataImpl>(std::move(buffer));
}

class CertificateObjectImpl final : public CertificateObject {
 public:
  CertificateObjectImpl(X509Ptr certificate, EvpPkeyPtr key)
      : certificate_(std::move(certificate)), key_(std::move(key)) {}

  std::unique_ptr<CertificateObject> Clone() const override {
    X509Ptr copy(X509_dup(certificate_.get()));
    if (!copy) Common::ThrowError(Common::Error(kErrorCertificateClone, ERROR_LOCATION));
    EvpPkeyPtr key;
    if (key_) {
      // The key is copied by encoding and decoding it again, so the clone has a key object of its
      // own instead of sharing this one.
      Bytes der = PrivateKeyDer(key_.get());
      if (!der.empty()) key = DecodePrivateKey(EVP_PKEY_get_base_id(key_.get()), der);
    }
    return std::make_unique<CertificateObjectImpl>(std::move(copy), std::move(key));
  }

  Common::UString GetDisplayName() const override {
    const X509_NAME* subject = X509_get_subject_name(certificate_.get());
    // Given no buffer, OpenSSL allocates the line, and it has to be released with OPENSSL_free.
    if (char* line = X509_NAME_oneline(subject, nullptr, 0)) {
      Common::UString name = Widen(line);
      OPENSSL_free(line);
      if (!name.empty()) return name;
    }
    // Reached when the one-line form fails or is empty. The first attribute present wins, in this
    // order; a negative result means the subject does not have it.
    for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
      char buffer[1025];
      if (X509_NAME_get_text_by_NID(subject, nid, buffer, sizeof buffer) >= 0) return Widen(buffer);
    }
    return {};
  }

  bool KeyTypeIsNone() const override { return keyType_ == 0; }
  // Compares names and key identifiers, not the signature, so true does not prove that the
  // certificate signed itself.
  bool IsSelfIssued() const override { return X509_check_issued(certificate_.get(), certificate_.get()) == X509_V_OK; }
  bool KeyTypeIs9Or10() const override { return keyType_ == 9 || keyType_ == 10; }
  bool HasPrivateKey() const override { return key_ != nullptr; }

  // Builds what CreateCertificateObject takes in. EVP2KeyType here and KeyType2EVP there must
  // agree for a key to survive the round trip.
  std::unique_ptr<KeyData> GetPrivateKey() const override {
    if (!key_) Common::ThrowError(Common::Error(kErrorNoPrivateKey, ERROR_LOCATION));
    Bytes der = PrivateKeyDer(key_.get());
    if (der.empty()) Common::ThrowError(Common::Error(kErrorEmptyPrivateKey, ERROR_LOCATION));
    return MakeKeyData(der.data(), der.size(), EVP2KeyType(EVP_PKEY_get_base_id(key_.get())));
  }

  Common::UString Path() const override { Common::ThrowError(Common::Error(kErrorNoCertificateStore, ERROR_LOCATION)); }

  // DER output holds the certificate alone. PEM output also carries the private key when there is
  // one, so it must be handled as key material. Any other format throws.
  void GetCertificate(Bytes& out, int format) const override {
    if (format == kFormatDer) {
      int length = i2d_X509(certificate_.get(), nullptr);
      if (length < 1) {
        Common::Error error(kErrorCertificateExport, ERROR_LOCATION);
        Common::ThrowError(
            error.AddReason(GetSslErrors(Common::GetMessageText8(Common::Msg::CertSerializeLengthFailed))));
      }
      out.resize(static_cast<std::size_t>(length));
      unsigned char* p = out.data();
      if (i2d_X509(certificate_.get(), &p) < 1) {
        Common::Error error(kErrorCertificateExport, ERROR_LOCATION);
        Common::ThrowError(error.AddReason(GetSslErrors(Common::GetMessageText8(Common::Msg::CertSerializeFailed))));
      }
      return;
    }
    if (format != kFormatPem) Common::ThrowError(Common::Error(kErrorCertificateExport, ERROR_LOCATION));
    BioOwner bio = CreateBio(BIO_s_mem());
    if (!bio) {
      Common::ThrowError(
          Common::Error(kErrorConvertTime, Common::GetMessageText8(Common::Msg::MemoryBioFailed), ERROR_LOCATION));
    }
    if (PEM_write_bio_X509(bio.get(), certificate_.get()) < 1) {
      Common::ThrowError(Common::Error(kErrorCertificateExport, ERROR_LOCATION));
    }
    // Without a cipher and a passphrase the key is written unencrypted.
    if (key_ && PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) < 1) {
      Common::ThrowError(GetSslErrors(Common::GetMessageText8(Common::Msg::PrivateKeyDumpFailed)));
    }
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    if (length <= 0) {
      Common::ThrowError(
          Common::Error(kErrorConvertTime, Common::GetMessageText8(Common::Msg::BioDataFailed), ERROR_LOCATION));
    }
    // The data still belongs to the BIO and goes with it, so it is copied out here.
    out.assign(data, data + length);
  }

  Common::UString GetIssuerName() const override { return OneLine(X509_get_issuer_name(certificate_.get())); }
  Common::UString GetSubjectName() const override { return OneLine(X509_get_subject_name(certificate_.get())); }

  void GetValidity(std::int64_t& notBefore, std::int64_t& notAfter) const override {
    auto convert = [](const ASN1_TIME* time) {
      return ConvertTime(ASN1_STRING_type(time), ASN1_STRING_get0_data(time),
                         static_cast<std::size_t>(ASN1_STRING_length(time)));
    };
    // Both times are converted before either output is written, so a time that cannot be read
    // leaves the caller's values as they were.
    std::int64_t before = convert(X509_get0_notBefore(certificate_.get()));
    notAfter = convert(X509_get0_notAfter(certificate_.get()));
    notBefore = before;
  }

  // The SHA-1 digest of the encoded certificate, 20 bytes.
  void GetThumbprint(Bytes& out) const override {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!X509_digest(certificate_.get(), EVP_sha1(), digest, &length)) {
      Common::ThrowError(RaiseSslError(Common::Error(kErrorSsl, ERROR_LOCATION)));
    }
    out.assign(digest, digest + length);
  }

  // Appends to the list without clearing it, and returns whether the certificate has extensions at
  // all. Those OpenSSL does not know share the name "UNDEF", so names need not be unique.
  bool GetExtensions(std::vector<std::pair<std::string, std::string>>& out) const override {
    const int count = X509_get_ext_count(certificate_.get());
    for (int i = 0; i < count; ++i) {
      X509_EXTENSION* extension = X509_get_ext(certificate_.get(), i);
      const char* name = OBJ_nid2sn(OBJ_obj2nid(X509_EXTENSION_get_object(extension)));
      const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(extension);
      const unsigned char* bytes = ASN1_STRING_get0_data(value);
      const int length = ASN1_STRING_length(value);
      std::string text;
      // The text is what follows the first two bytes, up to the first zero byte: 16 03 41 42 43
      // gives "ABC". A value of two bytes or fewer gives an empty text.
      if (length > 2) {
        const unsigned char* begin = bytes + 2;
        const void* zero = std::memchr(begin, 0, static_cast<std::size_t>(length - 2));
        const unsigned char* end = zero ? static_cast<const unsigned char*>(zero) : bytes + length;
        text.assign(begin, end);
      }
      out.emplace_back(name ? name : "", std::move(text));
    }
    return count > 0;
  }

  // Defined further down because it needs X509ChainOfTrust, which in turn creates objects of this
  // class.
  std::unique_ptr<CertIterator<CertificateObject>> GetChain() const override;

  // Decoding throws before anything is appended, so a bad certificate leaves the chain unchanged.
  // GetChain walks the certificates in the order they were added.
  void AddToChain(const std::uint8_t* der, std::size_t size) override {
    chain_.push_back(DecodeCertificate(der, size));
  }

 private:
  X509Ptr certificate_;
  EvpPkeyPtr key_;
  std::uint32_t keyType_ = 0;
  // Holds just what AddToChain was given; certificate_ itself is not in it.
  std::vector<X509Ptr> chain_;
};

// Walks its own list of certificates and wraps the current one on the first Get. The iterator owns
// that object, and Next destroys it, so a pointer from Get must not be kept across Next.
class X509ChainOfTrust final : public CertIterator<CertificateObject> {
 public:
  explicit X509ChainOfTrust(std::vector<X509Ptr> chain) : chain_(std::move(chain)) {}

  void Next() override {
    current_.reset();
    if (position_ < chain_.size()) ++position_;
  }
  bool IsValid() const override { return position_ < chain_.size(); }
  CertificateObject* Get() override {
    // Past the end current_ is null, since Next has cleared it, and null is what the caller gets.
    if (current_ || !IsValid()) return current_.get();
    X509Ptr copy(X509_dup(chain_[position_].get()));
    if (!copy) Common::ThrowError(Common::Error(kErrorCertificateClone, ERROR_LOCATION));
    current_ = std::make_unique<CertificateObjectImpl>(std::move(copy), nullptr);
    return current_.get();
  }
  // Fills current_ even through a const iterator, so threads sharing one need a lock around this
  // call too.
  const CertificateObject* Get() const override { return const_cast<X509ChainOfTrust*>(this)->Get(); }

 private:
  std::vector<X509Ptr> chain_;
  std::size_t position_ = 0;
  std::unique_ptr<CertificateObject> current_;
};

// The copies let the iterator outlive this object and keep it unaffected by later AddToChain
// calls. An empty chain gives an iterator that is invalid from the start.
std::unique_ptr<CertIterator<CertificateObject>> CertificateObjectImpl::GetChain() const {
  std::vector<X509Ptr> copies;
  for (const X509Ptr& certificate : chain_) {
    X509Ptr copy(X509_dup(certificate.get()));
    if (!copy) Common::ThrowError(Common::Error(kErrorCertificateClone, ERROR_LOCATION));
    copies.push_back(std::move(copy));
  }
  return std::make_unique<X509ChainOfTrust>(std::move(copies));
}

}  // namespace

// Answers null for missing or empty input instead of throwing, so callers have to check the
// result.
std::unique_ptr<KeyData> CreateKeyData(const std::uint8_t* der, std::size_t size, std::uint32_t keyType) {
  if (!der || size == 0) return nullptr;
  return MakeKeyData(der, size, keyType);
}

std::unique_ptr<CertificateObject> CreateCertificateObject(const std::uint8_t* der, std::size_t size,
                                                           const KeyData& key) {
  X509Ptr certificate = DecodeCertificate(der, size);
  Bytes keyDer;
  key.ExportDer(keyDer);
  const int evpType = KeyType2EVP(key.GetKeyType());
  EvpPkeyPtr privateKey = DecodePrivateKey(evpType, keyDer);
  if (!privateKey) ThrowSslFailure(Common::Msg::KeyRestoreFailed);
  return std::make_unique<CertificateObjectImpl>(std::move(certificate), std::move(privateKey));
}

// Reads YYMMDDHHMM or YYYYMMDDHHMM, depending on the ASN.1 type, with optional seconds. The
// UTCTime "700101000130Z" is one minute and 30 seconds after the start of 1970 and gives 90000.
// Another type, a non-digit in the required part or a month outside 1 to 12 throws.
std::int64_t ConvertTime(int type, const unsigned char* text, std::size_t length) {
  auto fail = [] { Common::ThrowError(Common::Error(kErrorConvertTime, ERROR_LOCATION)); };
  // Checks length and characters together, so the TwoDigits calls below stay within the text.
  auto digits = [&](std::size_t count) {
    if (length < count) return false;
    for (std::size_t i = 0; i < count; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
  };
  std::int64_t year = 0;
  std::size_t at = 0;
  if (type == V_ASN1_UTCTIME) {
    if (!digits(10)) fail();
    year = TwoDigits(text);
    // Two-digit years split at 50: 49 means 2049 and 50 means 1950.
    year += year < 50 ? 2000 : 1900;
    at = 2;
  } else if (type == V_ASN1_GENERALIZEDTIME) {
    if (!digits(12)) fail();
    year = TwoDigits(text) * 100 + TwoDigits(text + 2);
    at = 4;
  } else {
    fail();
  }
  const int month = TwoDigits(text + at);
  if (month < 1 || month > 12) fail();
  const int day = TwoDigits(text + at + 2);
  const int hour = TwoDigits(text + at + 4);
  const int minute = TwoDigits(text + at + 6);
  int second = 0;
  at += 8;
  // Seconds count only when two digits follow the minutes; with "Z" or nothing there, they stay 0.
  if (length >= at + 2 && text[at] >= '0' && text[at] <= '9' && text[at + 1] >= '0' && text[at + 1] <= '9') {
    second = TwoDigits(text + at);
  }
  // The time is taken as UTC whether or not it ends in "Z"; no local bias.
  const std::int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), 1) + (day - 1);
  return ((days * 24 + hour) * 60 + minute) * 60000 + static_cast<std::int64_t>(second) * 1000;
}

}  // namespace Network
