// What the handlers need of the login sessions: the session manager that
// finds or opens a session, the session itself with its archivers, archive
// passwords, queues and task schedulers, and the queue interface. The session
// layer implements them; the HTTP layer and the handlers only call them.
//
// A LimitedQueue runs its items one at a time in the order pushed and keeps a
// byte budget: Push refuses (false, nothing charged) an item whose size does
// not fit into what is left of the budget; an admitted item's size is given
// back when the item is released after its completion. The queue performs an
// item's action with its own handler and passes the action's one completion
// on to the item's handler. Push may be called from any thread.
//
// Sessions and the manager are shared between threads; every operation here
// may be called from any thread at any time. Errors are thrown as
// Common::Error.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/non_copyable.h"
#include "common/optional.h"
#include "common/ustring.h"
#include "concurrency/async_job.h"
#include "concurrency/deferred_job.h"
#include "http/credentials.h"
#include "net/jwt_algorithm.h"

namespace AppBackup::Concurrency {
class Task;
}

namespace Backup::Online {
struct Credentials;
}

namespace ArchiveServer {

class AccessDataProvider;
class DownloadSession;
class ReadArchiver;
class ReadWriteArchiver;
class Tracer;

class LimitedQueue {
 public:
  // The work and the request's handler; the handler is not owned and must
  // outlive the item's completion.
  struct Item {
    std::shared_ptr<Async::Action> action;
    Http::Async::ActionHandler* handler = nullptr;
  };

  virtual ~LimitedQueue() = default;
  // True when admitted; false when `size` does not fit into the budget.
  virtual bool Push(Item item, std::uint64_t size) = 0;
};

}  // namespace ArchiveServer

namespace Http {

namespace Statistics {
class History;
class Snapshot;
}  // namespace Statistics

class InTaskScheduler;

// Success 0, NotEncrypted 1, PasswordRefused 2 (defined with the answers the
// handlers give for them).
enum class EncryptedArchiveAccessResult : int;

// The byte budget of every action queue of a session.
inline constexpr std::uint64_t kActionQueueBudget = 4 * 1024 * 1024;

class Session : public Common::NonCopyable {
 public:
  virtual ~Session() = default;
  // The session's own key (GUID text), for statistics and masked traces. It
  // never leaves the process: no cookie opens a session by it.
  virtual std::string GetId() = 0;
  // A copy; the user name is lower case.
  virtual Credentials GetCredentials() = 0;
  // The statistics period that was current when the session was opened; not
  // owned, shared by all sessions.
  virtual Statistics::Snapshot* GetStatistics() = 0;
  // The session's own queue.
  virtual std::shared_ptr<ArchiveServer::LimitedQueue> GetActionQueue() = 0;
  // The queue of one archive, made on first use.
  virtual std::shared_ptr<ArchiveServer::LimitedQueue> GetArchiveActionQueue(const std::string& archiveId) = 0;

  // What the account service and the cloud storage are given for this login
  // (MakeAccountCredentials of the credentials).
  virtual Backup::Online::Credentials GetAccountCredentials() = 0;
  // kConsumerAccountType or kBusinessAccountType.
  virtual std::int32_t GetUserAccountType() = 0;
  // The provider of the cloud access data of this session.
  virtual std::shared_ptr<ArchiveServer::AccessDataProvider> GetAccessDataProvider() = 0;
  // The local path given at login (the token's tenant), handed on unchanged.
  virtual Common::UString GetLocalPath() = 0;

  // Archives of the session's location. Passwords are archive passwords;
  // `passwordId` is the archive access token under which the session keeps a
  // password (in/out: an empty one is replaced by a new GUID text where the
  // operation makes one).
  //
  // Creates the archive or reopens it, writes its metadata and sets or checks
  // its encryption.
  virtual EncryptedArchiveAccessResult CreateArchive(const Common::UString& archiveName, const std::string& displayName,
                                                     const Core::Optional<Common::UString>& password,
                                                     std::string& passwordId, int apiVersion,
                                                     const std::string& archiveType, const std::string& resourceId) = 0;
  // Registers a further password, checked with the primary one.
  virtual EncryptedArchiveAccessResult AddArchivePassword(const Common::UString& archiveName,
                                                          const Common::UString& primaryPassword,
                                                          const std::string& newPasswordId,
                                                          const Common::UString& newPassword) = 0;
  // Checks the password under the library password id and keeps it for the
  // session under `passwordId`.
  virtual EncryptedArchiveAccessResult UnlockArchive(const std::shared_ptr<ArchiveServer::ReadArchiver>& archiver,
                                                     const std::string& libraryPasswordId,
                                                     const Common::UString& password, std::string& passwordId) = 0;
  // True when the session keeps a password under the id; its life restarts.
  virtual bool ProlongArchiveAccess(const Common::UString& archiveName, const std::string& passwordId) = 0;
  // The names of the archives in the folder (empty: the location's root).
  virtual std::vector<Common::UString> ListArchives(const Common::UString& folder) = 0;
  virtual void DeleteArchive(const Common::UString& folder, const Common::UString& archiveName) = 0;
  // Removes one backup (slice numbers are 1 to 0xFFFFFFFF); an encrypted
  // archive needs a kept password id. A missing archive is an error, not
  // made.
  virtual void DeleteSlice(const Common::UString& archiveName, std::uint64_t sliceId,
                           const std::string& passwordId) = 0;

  // The session's archivers, at most one read archiver and one read-write
  // archiver per archive, shared by all requests of the session.
  //
  // The read archiver, opened when the session has none; never null.
  virtual std::shared_ptr<ArchiveServer::ReadArchiver> GetReadArchiver(const Common::UString& archiveName) = 0;
  // The read archiver when the archive is not encrypted or the session keeps
  // a password under `passwordId`; otherwise null and `passwordRequired` set.
  virtual std::shared_ptr<ArchiveServer::ReadArchiver> GetUnlockedReadArchiver(const Common::UString& archiveName,
                                                                               const std::string& passwordId,
                                                                               bool& passwordRequired) = 0;
  // Forgets the read archiver of folder + name (callers pass an empty folder).
  virtual void CloseReadArchiver(const Common::UString& archiveName, const Common::UString& folder) = 0;
  virtual void ClearReadArchivers() = 0;
  // Makes the read-write archiver unless the session has one (which is kept
  // as it is). inherit: a differential backup; schemeVersion: the scheme the
  // backup is written with (a version without a scheme throws 0x2A00045 and
  // makes nothing).
  virtual void EnsureWriteArchiverCreated(const Common::UString& archiveName, bool inherit, int schemeVersion) = 0;
  // Null when the session has none; opens nothing.
  virtual std::shared_ptr<ArchiveServer::ReadWriteArchiver> FindReadWriteArchiver(
      const Common::UString& archiveName) = 0;
  // As FindReadWriteArchiver; an encrypted archive's archiver also needs a
  // kept password under `passwordId` (else null and `passwordRequired` set).
  virtual std::shared_ptr<ArchiveServer::ReadWriteArchiver> FindUnlockedReadWriteArchiver(
      const Common::UString& archiveName, const std::string& passwordId, bool& passwordRequired) = 0;
  virtual std::map<Common::UString, std::shared_ptr<ArchiveServer::ReadWriteArchiver>> GetReadWriteArchivers() = 0;
  // Ends the archive's backup (committing it when asked) and forgets the
  // archiver; nothing when the session has none.
  virtual void CloseReadWriteArchiver(const Common::UString& archiveName, bool withCommit) = 0;

  // Download sessions, kept server-wide. Files a new one over the archive's
  // read archiver and answers its id (a new GUID text).
  virtual std::string CreateDownloadSession(const Common::UString& archiveName, bool showDeleted, std::uint64_t slice,
                                            std::shared_ptr<const std::vector<std::string>> items,
                                            const std::string& fileName,
                                            std::shared_ptr<ArchiveServer::Tracer> tracer) = 0;
  // Null when no download session has the id.
  virtual std::shared_ptr<ArchiveServer::DownloadSession> GetDownloadSession(const std::string& id) = 0;

  // The archive's task queue (one worker; the newest waiting task runs
  // first). Throws 0x2A00034 when the queue is full or stopped.
  virtual void ScheduleArchiveTask(const std::string& archiveId,
                                   std::shared_ptr<AppBackup::Concurrency::Task> task) = 0;
  // A scheduler bound to the archive's task queue that ignores its limit.
  virtual std::unique_ptr<InTaskScheduler> GetInTaskScheduler(const std::string& archiveId) = 0;
};

class SessionManager : public Common::NonCopyable {
 public:
  virtual ~SessionManager() = default;
  // The new or existing session of the credentials; null when none could be
  // opened. May throw Common::Error.
  virtual std::shared_ptr<Session> OpenSession(const Credentials& credentials, const Common::UString& tenantId,
                                               int accountType,
                                               const std::shared_ptr<ArchiveServer::Tracer>& tracer) = 0;
  // The live session of the user name (lower case) and account type; null
  // when none. Never changes the session.
  virtual std::shared_ptr<Session> FindSession(const Common::UString& userName, int accountType) = 0;
  // The session that a login's cookie value opens; null when no live login
  // has that value. A session's own id (Session::GetId) is no login.
  virtual std::shared_ptr<Session> GetSessionById(const std::string& cookie) = 0;
  // Files a new login of a session this manager handed out and answers the
  // value of its session cookie: a new random GUID text, never derived from
  // the user. Throws Common::Error for any other session.
  virtual std::string OpenLogin(const std::shared_ptr<Session>& session) = 0;
  // Ends the login of the cookie value: it opens nothing afterwards, and the
  // archive access tokens bound to it unlock nothing. The session, its other
  // logins and its open backups stay. An unknown value changes nothing.
  virtual void CloseLogin(const std::string& cookie) = 0;
  // Binds an archive access token that was handed out to a request of the
  // login (cookie value) to that login, so that its end revokes the token;
  // when the login has already ended, the token is revoked at once.
  virtual void BindArchiveAccessToken(const std::string& cookie, const std::shared_ptr<Session>& session,
                                      const std::string& token) = 0;
  // Null when no live session was opened for the credentials.
  virtual std::shared_ptr<Session> FindSessionForCredentials(const Credentials& credentials, int accountType) = 0;
  // True when archives are kept in a local folder, false in the cloud.
  virtual bool IsLocalStorage() = 0;
  // The key that verifies bearer tokens; empty when none is configured. May
  // throw Common::Error.
  virtual Network::JWT::Key GetJwtKey() = 0;
  // The statistics of all requests of the server.
  virtual Statistics::History& GetStatistics() = 0;
  // True when the server speaks HTTPS: the cookies it sets then carry
  // "Secure". Managers that do not know it answer false.
  virtual bool UsesSecureCookies() { return false; }
};

}  // namespace Http
