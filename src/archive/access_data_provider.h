// How a cloud storage location gets its access data. The archive layer
// declares these interfaces; the online account client and the login session
// implement them.
#pragma once

#include <memory>

#include "common/ustring.h"

namespace Backup::Online {
struct Credentials;
struct TevlarAccessData;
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
