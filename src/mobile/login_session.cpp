/*
 * Holds the state of one user's session: the credentials, the location of the archives, the
 * archivers opened on it and the queues and tasks that work on them. CreateSessionImpl builds it
 * in two steps, since Initialize needs a session that a shared_ptr already owns. Shutdown closes
 * the open backups and stops the task processor; the destructor then releases the archivers before
 * the location. Two locks divide the changing state: credentialsMutex_ guards the credentials,
 * archiversMutex_ the archivers, the archive queues and the account type.
 */
#include "mobile/login_session.h"

#include <utility>

#include "archive/archive_errors.h"
#include "archive/location_factory_facade.h"
#include "common/error.h"
#include "common/utf8.h"
#include "http/download_sessions_manager.h"
#include "http/in_task_scheduler.h"
#include "mobile/action_queue.h"
#include "mobile/archive_password_storage.h"
#include "mobile/login_session_detail.h"
#include "mobile/task_processor.h"

namespace Http {
namespace Detail {
namespace {

// SetCredentials stores nothing when this returns true. A field added to Credentials has to be
// compared here as well, or a change in that field alone would be dropped.
bool SameCredentials(const Credentials& a, const Credentials& b) {
  return a.userName == b.userName && a.password == b.password && a.token == b.token &&
         a.storageAccountId == b.storageAccountId;
}

// UTF-8 for log lines; a name that is not valid UTF-16 keeps the low bytes.
std::string LogText(const Common::UString& text) {
  std::string out;
  if (Common::TryConvertToUtf8(out, text.data(), static_cast<std::ptrdiff_t>(text.size()))) return out;
  return Common::WideToAscii(text);
}

}  // namespace

// Members are initialized in the order of their declaration, and writer_ is built from id_, so id_
// must stay declared before it. The log name masks the id and adds the object's address, which
// tells sessions apart without showing the id. The parent writer and the password manager are used
// at once and must not be null.
LoginSession::LoginSession(const SessionParameters& parameters)
    : schemes_(parameters.schemes),
      id_(Common::GuidToString(parameters.sessionGuid)),
      locationFactory_(parameters.locationFactory),
      localStorage_(parameters.localStorage),
      credentials_(parameters.credentials),
      localPath_(parameters.localPath),
      downloadSessions_(parameters.downloadSessions),
      taskProcessor_(CreateTaskProcessor()),
      statistics_(parameters.statistics),
      accountType_(parameters.accountType),
      writer_(parameters.parentWriter->CreateChild(
          ArchiveServer::Logging::MakeMessage("HTTP Session {} @{}", MaskSecret(id_), static_cast<const void*>(this)))),
      passwords_(parameters.passwordManager->CreateStorage()),
      actionQueue_(ArchiveServer::CreateActionQueue(kActionQueueBudget)) {
  writer_->Write(1,
                 ArchiveServer::Logging::MakeMessage("Created for user '{}' with account type {}.",
                                                     LogText(parameters.credentials.userName), parameters.accountType));
}

LoginSession::~LoginSession() {
  // The archivers hold the location through their archive sessions: they go
  // first, in the order of their declaration reversed (the open backups'
  // ones, which Shutdown has closed, then the read archivers, each closing
  // its archive), so that only a holder from outside the session is left
  // for the check below.
  std::map<Common::UString, std::shared_ptr<ArchiveServer::ReadWriteArchiver>> readWrite;
  std::map<Common::UString, ReadArchiverEntry> read;
  {
    // The maps are only swapped out under the lock. The archivers are destroyed after its release,
    // so closing an archive does not run with archiversMutex_ held.
    Platform::MutexLock lock(archiversMutex_);
    readWrite.swap(readWriteArchivers_);
    read.swap(readArchivers_);
  }
  readWrite.clear();
  read.clear();

  // The weak pointer is taken before the session drops its own reference. If that was the last
  // one, the weak pointer has expired after the reset; if another holder remains, it has not, and
  // the warning is logged.
  std::weak_ptr<ArchiveServer::ArchiveLocation> location = location_;
  location_.reset();
  if (!location.expired()) {
    ArchiveServer::Logging::WriteText(*writer_, 2, "There are some more strong references to the location.");
  }
  ArchiveServer::Logging::WriteText(*writer_, 1, "Destroyed.");
}

void LoginSession::Initialize(const SessionParameters& parameters) {
  if (parameters.accessDataProviderFactory) {
    // The session owns the provider, so the provider gets only a weak pointer back. A strong one
    // would form a cycle and neither would be destroyed.
    accessDataProvider_ = parameters.accessDataProviderFactory(
        std::weak_ptr<ArchiveServer::CredentialsProvider>(shared_from_this()), parameters.accountType);
  }
  // Local storage needs only the login name for its location and returns early, so a session
  // without a provider is valid here. For cloud storage the provider is required.
  if (localStorage_) {
    const Backup::Online::Credentials account = MakeAccountCredentials(GetCredentials());
    location_ = locationFactory_->CreateLocalLocation(account.Login, parameters.tracer);
    return;
  }
  if (!accessDataProvider_) {
    // The exception leaves CreateSessionImpl before it returns, so no caller receives a session
    // without a location.
    Common::ThrowError(Common::Error(ArchiveServer::kErrorGeneric, "No access data provider for the cloud storage.",
                                     ERROR_LOCATION_AT("Initialize", 1)));
  }
  location_ = locationFactory_->CreateOnlineLocation(accessDataProvider_, parameters.tracer);
}

void LoginSession::SetCredentials(const Credentials& credentials) {
  Platform::MutexLock lock(credentialsMutex_);
  if (!SameCredentials(credentials_, credentials)) credentials_ = credentials;
}

// The account type belongs to archiversMutex_ and not to the credentials' lock. GetUserAccountType
// takes the same one; code that touches both types of state must mind which lock covers which.
void LoginSession::SetAccountType(std::int32_t accountType) {
  Platform::MutexLock lock(archiversMutex_);
  if (accountType_ != accountType) accountType_ = accountType;
}

void LoginSession::Shutdown() {
  ArchiveServer::Logging::WriteText(*writer_, 0, "Shutting down...");
  // The loop works on a map of its own and does not hold archiversMutex_ while it closes backups,
  // which may take long.
  std::map<Common::UString, std::shared_ptr<ArchiveServer::ReadWriteArchiver>> archivers = GetReadWriteArchivers();
  if (!archivers.empty()) {
    for (const auto& [name, archiver] : archivers) {
      try {
        archiver->Close(false);
      } catch (const Common::Error& error) {
        std::string archiveId;
        try {
          archiveId = LogText(archiver->GetArchiveId());
        } catch (const Common::Error&) {
          archiveId = LogText(name);
        }
        writer_->Write(3, ArchiveServer::Logging::MakeMessage("Failed to close writeArchiver {}", archiveId));
      }
    }
    Platform::MutexLock lock(archiversMutex_);
    readWriteArchivers_.clear();
  }
  taskProcessor_->Terminate();
}

void LoginSession::RevokeArchiveAccess(const std::vector<std::string>& tokens) {
  // An access token doubles as the id under which the archive password is stored, so removing that
  // id ends the access it gave.
  for (const std::string& token : tokens) passwords_->RemovePasswordId(token);
}

std::string LoginSession::GetId() { return id_; }

Credentials LoginSession::GetCredentials() {
  Platform::MutexLock lock(credentialsMutex_);
  // Returns a copy made under the lock, so the caller can read it while SetCredentials replaces
  // the original.
  return credentials_;
}

Statistics::Snapshot* LoginSession::GetStatistics() { return statistics_; }

std::shared_ptr<ArchiveServer::LimitedQueue> LoginSession::GetActionQueue() { return actionQueue_; }

std::shared_ptr<ArchiveServer::LimitedQueue> LoginSession::GetArchiveActionQueue(const std::string& archiveId) {
  Platform::MutexLock lock(archiversMutex_);
  // operator[] adds an empty slot for a new archive id, and the slot is filled under the same
  // lock. Two callers asking for the same new archive therefore get one queue. The reference
  // points into the map and is used only while the lock is held.
  std::shared_ptr<ArchiveServer::LimitedQueue>& queue = archiveQueues_[archiveId];
  if (!queue) queue = ArchiveServer::CreateActionQueue(kActionQueueBudget);
  return queue;
}

Backup::Online::Credentials LoginSession::GetAccountCredentials() {
  Platform::MutexLock lock(credentialsMutex_);
  return MakeAccountCredentials(credentials_);
}

std::int32_t LoginSession::GetUserAccountType() {
  Platform::MutexLock lock(archiversMutex_);
  return accountType_;
}

std::shared_ptr<ArchiveServer::AccessDataProvider> LoginSession::GetAccessDataProvider() { return accessDataProvider_; }

Common::UString LoginSession::GetLocalPath() { return localPath_; }

std::string LoginSession::CreateDownloadSession(const Common::UString& archiveName, bool showDeleted,
                                                std::uint64_t slice,
                                                std::shared_ptr<const std::vector<std::string>> items,
                                                const std::string& fileName,
                                                std::shared_ptr<ArchiveServer::Tracer> tracer) {
  // The archiver is fetched before the download is registered. If that throws, no download session
  // remains under an id that the caller did not receive.
  std::shared_ptr<ArchiveServer::ReadArchiver> archiver = GetReadArchiver(archiveName);
  std::string id = GenerateGuidString();
  downloadSessions_->CreateNewDownloadSession(id, std::move(archiver), std::move(items), fileName, showDeleted, slice,
                                              std::move(tracer));
  return id;
}

std::shared_ptr<ArchiveServer::DownloadSession> LoginSession::GetDownloadSession(const std::string& id) {
  return downloadSessions_->GetDownloadSession(id);
}

void LoginSession::ScheduleArchiveTask(const std::string& archiveId,
                                       std::shared_ptr<AppBackup::Concurrency::Task> task) {
  taskProcessor_->ScheduleTask(archiveId, std::move(task));
}

std::unique_ptr<InTaskScheduler> LoginSession::GetInTaskScheduler(const std::string& archiveId) {
  return taskProcessor_->GetInTaskScheduler(archiveId);
}

}  // namespace Detail

std::shared_ptr<SessionImpl> CreateSessionImpl(const SessionParameters& parameters) {
  auto session = std::make_shared<Detail::LoginSession>(parameters);
  // Must follow make_shared: Initialize calls shared_from_this, which has no owner to share with
  // while the constructor runs.
  session->Initialize(parameters);
  return session;
}

Backup::Online::Credentials MakeAccountCredentials(const Credentials& credentials) {
  Backup::Online::Credentials account;
  account.Login = credentials.userName;
  // A token takes precedence. With the token "abc" and the password "p" the result is of the Token
  // form, carries the storage account id and leaves the password unset. The password form is used
  // only when the token is empty, and then the storage account id is not passed on.
  if (credentials.token.empty()) {
    account.Kind = Backup::Online::Credentials::Form::Password;
    account.Password = credentials.password;
  } else {
    account.Kind = Backup::Online::Credentials::Form::Token;
    account.Token = Common::ConvertFromUtf8(credentials.token);
    account.AccountId = credentials.storageAccountId;
  }
  return account;
}

}  // namespace Http
