// The login session: the server-side state of one user name and account type,
// made by the session manager on the first login of that pair and handed to
// every request of the user. It keeps the credentials, the archive location
// (the folder named after the user below the local archive root, or the
// user's cloud storage), the archivers of the user's archives, the archive
// passwords that unlock encrypted archives, the action queues and the
// per-archive task queues.
//
// Besides the Session operations the manager uses four of its own: it hands
// a repeated login's credentials and account type to the session, shuts the
// session down when it closes it (open backups are ended WITHOUT commit, task
// queues stop), sweeps idle read archivers from its housekeeping thread, and
// revokes the archive access tokens of a login that ended.
//
// Every operation may run on any thread. Lock order inside a session: the
// archivers lock, then the credentials lock; the password storage and the
// task processor lock for themselves and may be called with the archivers
// lock held. Passwords and tokens are never written to logs or traces.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "archive/access_data_provider.h"
#include "archive/scheme_storage.h"
#include "common/guid.h"
#include "common/ustring.h"
#include "http/credentials.h"
#include "http/request_utils.h"
#include "http/session.h"
#include "mobile/encrypted_archive_access.h"

namespace ArchiveServer {
class DownloadSessionsManager;
class LocationFactoryFacade;
namespace Logging {
class Writer;
}
}  // namespace ArchiveServer

namespace Http {

class ArchivePasswordManager;

// Makes the cloud access-data provider of a session: (the session as the
// provider of its account credentials and local path, held weakly; account
// type) -> provider. The program hands the online account client's factory.
using AccessDataProviderFactory = std::function<std::shared_ptr<ArchiveServer::AccessDataProvider>(
    std::weak_ptr<ArchiveServer::CredentialsProvider> credentials, std::int32_t accountType)>;

// What the session manager gives a new session. The location factory, the
// password manager, the download sessions manager and the parent writer are
// required; the access-data provider factory is required for the cloud.
struct SessionParameters {
  // Scheme version -> scheme; the read-write archivers write with these.
  ArchiveServer::ArchiveSchemeMap schemes;
  Common::Guid sessionGuid;
  std::shared_ptr<ArchiveServer::LocationFactoryFacade> locationFactory;
  // True: archives live below the local archive root; false: in the cloud.
  bool localStorage = false;
  Credentials credentials;
  // The local path of the login (the token's tenant), handed on unchanged.
  Common::UString localPath;
  std::int32_t accountType = kConsumerAccountType;
  // The server's current statistics period; must outlive the session.
  Statistics::Snapshot* statistics = nullptr;
  std::shared_ptr<ArchivePasswordManager> passwordManager;
  std::shared_ptr<ArchiveServer::DownloadSessionsManager> downloadSessions;
  // The parent of the session's logging writer.
  std::shared_ptr<ArchiveServer::Logging::Writer> parentWriter;
  // The tracer of the request that opens the session.
  std::shared_ptr<ArchiveServer::Tracer> tracer;
  AccessDataProviderFactory accessDataProviderFactory;
};

class SessionImpl : public Session {
 public:
  // Replaces the credentials when any field differs (the user name, password,
  // token and storage account id of the latest login win).
  virtual void SetCredentials(const Credentials& credentials) = 0;
  virtual void SetAccountType(std::int32_t accountType) = 0;
  // Ends every open backup without commit (a failure is logged and the next
  // one is still ended), forgets the read-write archivers and stops the task
  // queues. The session stays usable for requests still in flight.
  virtual void Shutdown() = 0;
  // Forgets the read archivers that nobody but the session held at this
  // sweep and the one before it, and closes each on its archive's task queue.
  // Does nothing when another thread holds the archivers lock.
  virtual void SweepIdleReadArchivers() = 0;
  // Forgets the archive passwords kept under these archive access tokens
  // (those of a login that ended): the tokens unlock nothing afterwards.
  virtual void RevokeArchiveAccess(const std::vector<std::string>& tokens) = 0;
};

// Makes the session, its location included: a local location needs a user
// name that is one path component (else 0x2A00016, nothing is made); a cloud
// location fails with the access-data provider's error when the access data
// cannot be obtained.
std::shared_ptr<SessionImpl> CreateSessionImpl(const SessionParameters& parameters);

// The account credentials of a login: the user name as login; the password,
// or for a token login the token and the storage account id.
Backup::Online::Credentials MakeAccountCredentials(const Credentials& credentials);

}  // namespace Http
