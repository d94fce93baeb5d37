// The one implementation of the login session (login_session.h), shared by the
// source files that implement its groups of operations: creation, credentials
// and shut-down (login_session.cpp), archivers and the idle sweep
// (login_session_archivers.cpp), archive operations and passwords
// (login_session_archives.cpp). Private to the session layer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive_location.h"
#include "archive/read_archiver.h"
#include "archive/read_write_archiver.h"
#include "http/archive_logging_writer.h"
#include "mobile/login_session.h"
#include "platform/thread_safety.h"

namespace Http {

// Declares a single object with two roles: the session that requests call, and the provider of
// account credentials and local path for cloud access. It is constructed, put under a shared owner
// and initialized once before any operation runs. Its state falls into three groups: members fixed
// after set-up, which are read without a lock; the credentials, under a lock of their own; and the
// archiver maps, account type and archive queues, under the archivers lock.
class ArchivePasswordStorage;
class TaskProcessor;

namespace Detail {

// Inherits enable_shared_from_this because the cloud provider is given a weak pointer to the
// session. A strong one would form a cycle, with session and provider keeping each other alive.
class LoginSession final : public SessionImpl,
                           public ArchiveServer::CredentialsProvider,
                           public std::enable_shared_from_this<LoginSession> {
 public:
  // Leaves the location and the access-data provider null. They cannot be made here, since no
  // shared owner exists during construction and a weak pointer to the session would be empty.
  // Operations on archives dereference the location without a test, so they have to wait for
  // Initialize.
  explicit LoginSession(const SessionParameters& parameters);
  ~LoginSession() override;

  // Makes the access-data provider and the location; once, right after the
  // session is held by a shared owner.
  void Initialize(const SessionParameters& parameters);

  // SessionImpl
  void SetCredentials(const Credentials& credentials) override;
  void SetAccountType(std::int32_t accountType) override;
  void Shutdown() override;
  // Takes the archivers lock with try_lock. An open or a close of an archive can hold that lock
  // for long, and the housekeeping thread should skip a round instead of waiting.
  void SweepIdleReadArchivers() override;
  void RevokeArchiveAccess(const std::vector<std::string>& tokens) override;

  // Session and CredentialsProvider
  std::string GetId() override;
  // Returned by value, because a repeated login may replace the credentials while the caller is
  // still using them.
  Credentials GetCredentials() override;
  Statistics::Snapshot* GetStatistics() override;
  std::shared_ptr<ArchiveServer::LimitedQueue> GetActionQueue() override;
  std::shared_ptr<ArchiveServer::LimitedQueue> GetArchiveActionQueue(const std::string& archiveId) override;
  Backup::Online::Credentials GetAccountCredentials() override;
  std::int32_t GetUserAccountType() override;
  std::shared_ptr<ArchiveServer::AccessDataProvider> GetAccessDataProvider() override;
  Common::UString GetLocalPath() override;

  // passwordId goes both ways: the caller's access id on entry, possibly a generated one on
  // return.
  EncryptedArchiveAccessResult CreateArchive(const Common::UString& archiveName, const std::string& displayName,
                                             const Core::Optional<Common::UString>& password, std::string& passwordId,
                                             int apiVersion, const std::string& archiveType,
                                             const std::string& resourceId) override;
  EncryptedArchiveAccessResult AddArchivePassword(const Common::UString& archiveName,
                                                  const Common::UString& primaryPassword,
                                                  const std::string& newPasswordId,
                                                  const Common::UString& newPassword) override;
  EncryptedArchiveAccessResult UnlockArchive(const std::shared_ptr<ArchiveServer::ReadArchiver>& archiver,
                                             const std::string& libraryPasswordId, const Common::UString& password,
                                             std::string& passwordId) override;
  bool ProlongArchiveAccess(const Common::UString& archiveName, const std::string& passwordId) override;
  std::vector<Common::UString> ListArchives(const Common::UString& folder) override;
  void DeleteArchive(const Common::UString& folder, const Common::UString& archiveName) override;
  void DeleteSlice(const Common::UString& archiveName, std::uint64_t sliceId, const std::string& passwordId) override;

  // EXCLUDES here and below means that the caller must not hold the archivers lock, because the
  // method takes it itself.
  std::shared_ptr<ArchiveServer::ReadArchiver> GetReadArchiver(const Common::UString& archiveName) override
      EXCLUDES(archiversMutex_);
  // Carries no annotation but takes the archivers lock through GetReadArchiver, so it must not be
  // called with that lock held either.
  std::shared_ptr<ArchiveServer::ReadArchiver> GetUnlockedReadArchiver(const Common::UString& archiveName,
                                                                       const std::string& passwordId,
                                                                       bool& passwordRequired) override;
  // The name comes first and the folder second, the reverse of DeleteArchive. Both have the same
  // type, so a swapped call compiles and builds a different key.
  void CloseReadArchiver(const Common::UString& archiveName, const Common::UString& folder) override
      EXCLUDES(archiversMutex_);
  void ClearReadArchivers() override EXCLUDES(archiversMutex_);
  void EnsureWriteArchiverCreated(const Common::UString& archiveName, bool inherit, int schemeVersion) override
      EXCLUDES(archiversMutex_);
  std::shared_ptr<ArchiveServer::ReadWriteArchiver> FindReadWriteArchiver(const Common::UString& archiveName) override
      EXCLUDES(archiversMutex_);
  // Also takes the archivers lock, through FindReadWriteArchiver. It opens nothing;
  // EnsureWriteArchiverCreated has to come first.
  std::shared_ptr<ArchiveServer::ReadWriteArchiver> FindUnlockedReadWriteArchiver(const Common::UString& archiveName,
                                                                                  const std::string& passwordId,
                                                                                  bool& passwordRequired) override;
  std::map<Common::UString, std::shared_ptr<ArchiveServer::ReadWriteArchiver>> GetReadWriteArchivers() override
      EXCLUDES(archiversMutex_);
  void CloseReadWriteArchiver(const Common::UString& archiveName, bool withCommit) override EXCLUDES(archiversMutex_);

  std::string CreateDownloadSession(const Common::UString& archiveName, bool showDeleted, std::uint64_t slice,
                                    std::shared_ptr<const std::vector<std::string>> items, const std::string& fileName,
                                    std::shared_ptr<ArchiveServer::Tracer> tracer) override;
  std::shared_ptr<ArchiveServer::DownloadSession> GetDownloadSession(const std::string& id) override;
  void ScheduleArchiveTask(const std::string& archiveId, std::shared_ptr<AppBackup::Concurrency::Task> task) override;
  std::unique_ptr<InTaskScheduler> GetInTaskScheduler(const std::string& archiveId) override;

 private:
  // The sweep reads the archiver's use count and expects the entry to hold exactly one reference.
  // A second copy kept anywhere in the session would make the archiver look busy at every sweep,
  // and it would not be closed.
  struct ReadArchiverEntry {
    std::shared_ptr<ArchiveServer::ReadArchiver> archiver;
    // In use at the last sweep, or opened since.
    bool recentlyUsed = true;
  };

  // A child of the session's writer with the context `format` (one "{}" for
  // the archive name).
  std::shared_ptr<ArchiveServer::Logging::Writer> ArchiveWriter(const char* format, const Common::UString& archiveName);
  // A delayed session of the archive on the session's location.
  std::shared_ptr<ArchiveServer::ArchiveSession> MakeArchiveSession(
      const Common::UString& archiveName, int openMode, const std::shared_ptr<ArchiveServer::Tracer>& tracer,
      const std::shared_ptr<ArchiveServer::Logging::Writer>& writer);
  // Presents every kept password of an existing encrypted archive to a new
  // session of it; the ones it refuses are forgotten.
  void ApplyStoredPasswords(const Common::UString& archiveName, ArchiveServer::ArchiveSession& session)
      REQUIRES(archiversMutex_);
  // True when the archive needs no password or one is kept under the id.
  bool IsAccessible(bool encrypted, const Common::UString& archiveName, const std::string& passwordId);

  // Constant after construction, which lets EnsureWriteArchiverCreated search it before taking the
  // lock.
  const ArchiveServer::ArchiveSchemeMap schemes_;
  const std::string id_;
  const std::shared_ptr<ArchiveServer::LocationFactoryFacade> locationFactory_;
  const bool localStorage_;
  // Held through the whole opening of an archiver and through the close of a read-write one, so
  // requests for other archives of the same session wait meanwhile. Slow work added under it
  // delays them all.
  Platform::Mutex archiversMutex_;
  // Taken second when both locks are needed. A thread that held this one and then asked for the
  // archivers lock could deadlock with a thread going the regular way.
  Platform::Mutex credentialsMutex_ ACQUIRED_AFTER(archiversMutex_);
  Credentials credentials_ GUARDED_BY(credentialsMutex_);
  const Common::UString localPath_;
  // Keyed by the name passed to GetReadArchiver. An entry can be dropped at any time without loss
  // of data, since the next request opens the archive again.
  std::map<Common::UString, ReadArchiverEntry> readArchivers_ GUARDED_BY(archiversMutex_);
  const std::shared_ptr<ArchiveServer::DownloadSessionsManager> downloadSessions_;
  // An entry here is an open backup, so it must be ended through Close with a decision on the
  // commit; simply erasing it would skip that. This is why the idle sweep leaves this map alone.
  std::map<Common::UString, std::shared_ptr<ArchiveServer::ReadWriteArchiver>> readWriteArchivers_
      GUARDED_BY(archiversMutex_);
  // Set by Initialize, then never replaced.
  std::shared_ptr<ArchiveServer::ArchiveLocation> location_;
  const std::shared_ptr<TaskProcessor> taskProcessor_;
  // Not owned: the pointer stays the same for the whole life of the session, so its target has to
  // live longer.
  Statistics::Snapshot* const statistics_;
  // Guarded by the archivers lock, not by the credentials lock. Credentials and account type are
  // therefore set in two steps, and a reader between them sees the new value of one with the old
  // value of the other.
  std::int32_t accountType_ GUARDED_BY(archiversMutex_);
  const std::shared_ptr<ArchiveServer::Logging::Writer> writer_;
  // Does its own locking, and the session relies on that: ApplyStoredPasswords calls it with the
  // archivers lock held, IsAccessible without.
  const std::shared_ptr<ArchivePasswordStorage> passwords_;
  const std::shared_ptr<ArchiveServer::LimitedQueue> actionQueue_;
  // Keyed by the narrow archive id, unlike the archiver maps, whose keys are wide names. The sweep
  // converts between the two with WideToAscii.
  std::map<std::string, std::shared_ptr<ArchiveServer::LimitedQueue>> archiveQueues_ GUARDED_BY(archiversMutex_);
  // Set by Initialize, then never replaced.
  std::shared_ptr<ArchiveServer::AccessDataProvider> accessDataProvider_;
};

}  // namespace Detail
}  // namespace Http
