// The client of an account's registration server: XML-RPC over TLS that
// names the front-end server of the storage cloud serving the account and
// issues client certificates for certificate signing requests.
//
// A client is made per use (CreateApi, CreateApiWithProxy) and used by one
// thread; the open connection outlives it in a process-wide pool for 30 s.
// Every call is attempted up to 10 times; afterwards 0x2720136 "The
// certification server is unavailable." is thrown with the last failure as
// its reason.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/non_copyable.h"
#include "common/ustring.h"

class rio_file;

namespace Tevlar {

inline constexpr std::uint32_t kErrorUtf8Decode = 0x272012D;
inline constexpr std::uint32_t kErrorRsaKey = 0x272012F;
inline constexpr std::uint32_t kErrorSignRequest = 0x2720130;
inline constexpr std::uint32_t kErrorCreateX509File = 0x2720131;
inline constexpr std::uint32_t kErrorWriteX509File = 0x2720132;
inline constexpr std::uint32_t kErrorRegistrationCall = 0x2720133;
inline constexpr std::uint32_t kErrorCertificationServerUnavailable = 0x2720136;
inline constexpr std::uint32_t kErrorUtf8Encode = 0x980515;

class RegistrationServer : public Common::NonCopyable {
 public:
  virtual ~RegistrationServer() = default;
  // The front-end server address ("host:port", no scheme) of the account
  // whose cipher (Base64 text from the account service) is given.
  virtual Common::UString GetDatacenterAddress(const std::string& cipher) = 0;
  // A new RSA-2048 key and a certificate for it from the server, written
  // into `output` as PEM: the certificate, then the unencrypted key.
  virtual void CreateCertificate(const std::string& cipher, rio_file& output) = 0;
};

namespace RegServer {

// The host is narrowed by keeping the low byte of each code unit.
std::unique_ptr<RegistrationServer> CreateApi(const Common::UString& host, int port);
// The same through an HTTP proxy that is asked for a CONNECT tunnel.
std::unique_ptr<RegistrationServer> CreateApiWithProxy(const Common::UString& host, int port,
                                                       const std::string& proxyHost, int proxyPort);

}  // namespace RegServer

// UTF-8 to UTF-16; 0x272012D "Internal error: Failed to convert the string
// from UTF-8 to a wide string." for invalid input.
Common::UString DecodeUtf8(const std::string& text);
// UTF-16 to UTF-8; 0x980515 "Internal error: Failed to convert the string
// from a wide string to UTF-8." for unpaired surrogates.
std::string ConvertString(const Common::UString& text);

}  // namespace Tevlar
