// How a cloud storage location gets its access data. The archive layer
// declares these interfaces and records; the online account client implements
// the provider and the certificate storage, the login session the credentials
// provider, and the program wires them together at start-up.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/ustring.h"
#include "net/certificate.h"

namespace Tevlar::Client {

// The client certificate of a cloud storage account.
class CertificateStorage {
 public:
  // The certificate with its private key.
  virtual std::unique_ptr<Network::CertificateObject> GetCertificate() = 0;
  // Obtains a new certificate. Reasons: 0 expired, 1 revoked, 2 the peer does
  // not know the issuer.
  virtual void Renew(int reason) = 0;
  virtual ~CertificateStorage() = default;
};

}  // namespace Tevlar::Client

namespace Backup::Online {

// Account kinds (the values of the login session and the archive layer).
enum Type : std::uint32_t {
  kConsumer = 1,
  kBusiness = 2,
};

// What an account logs in with: a typed password or a JSON Web Token
// (optionally with the storage account identifier). The form is kept in its
// own field and decides alone how the credentials are written into a request;
// the password text is never inspected, so a password that happens to look
// like a token form is still sent as a password. Secrets here are never
// traced or stored in the clear.
struct Credentials {
  enum class Form { Password, Token };

  Common::UString Login;
  // The typed password (Form::Password).
  Common::UString Password;
  Form Kind = Form::Password;
  // Form::Token: the token and, when not empty, the storage account identifier.
  Common::UString Token;
  Common::UString AccountId;
};

// Where the cloud storage of an account is and how its client proves itself.
struct TevlarAccessData {
  std::string FesHost;
  int FesPort = 0;
  std::shared_ptr<Tevlar::Client::CertificateStorage> CertificateStorage;
};

}  // namespace Backup::Online

namespace ArchiveServer {

class Tracer;

class AccessDataProvider {
 public:
  virtual ~AccessDataProvider() = default;
  // Data fetched earlier may be answered.
  virtual std::shared_ptr<Backup::Online::TevlarAccessData> GetAccessData(const std::shared_ptr<Tracer>& tracer) = 0;
  // Fetches anew.
  virtual std::shared_ptr<Backup::Online::TevlarAccessData> Refresh(const std::shared_ptr<Tracer>& tracer) = 0;
};

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  virtual Backup::Online::Credentials GetAccountCredentials() = 0;
  // Handed on unchanged.
  virtual Common::UString GetLocalPath() = 0;
};

}  // namespace ArchiveServer
