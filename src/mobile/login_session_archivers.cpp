// The login session's archivers: at most one read archiver and one
// read-write archiver per archive, opened lazily over delayed archive
// sessions, and the idle sweep of read archivers.
#include <utility>
#include <vector>

#include "archive/archive_errors.h"
#include "archive/backup_actions.h"
#include "archive/delayed_archive_session.h"
#include "common/error.h"
#include "common/text_format.h"
#include "concurrency/task.h"
#include "http/in_task_scheduler.h"
#include "mobile/archive_password_storage.h"
#include "mobile/login_session_detail.h"
#include "mobile/task_processor.h"

namespace Http::Detail {
namespace {

// Read requests go through a map lookup that opens the archive on a miss; write requests need a
// separate call that opens the archiver first, after which the lookups merely find it. Either kind
// of opening builds a delayed session on the shared location, presents the kept passwords to it
// and files the archiver under the archive name. The unlocked variants check the caller's password
// id after the lookup, with the archivers lock already released. Read archivers can also leave
// through the sweep, which does not look at read-write ones.
inline constexpr std::uint32_t kErrorArchiveMetaAbsent = 0x2A00049;
inline constexpr std::uint32_t kErrorNoScheme = 0x2A00045;

// Drops the last reference to an idle read archiver on its archive's task
// queue, so that closing the archive neither blocks the sweep nor overlaps
// other work on the archive.
class CloseReadArchiverTask final : public AppBackup::Concurrency::Task {
 public:
  explicit CloseReadArchiverTask(std::shared_ptr<ArchiveServer::ReadArchiver> archiver)
      : archiver_(std::move(archiver)) {}

 protected:
  bool DoExecute() override {
    // Releases the archive while the task runs on its queue. Without the reset it would stay open
    // until the last owner of the task object let go, on whatever thread that happened.
    archiver_.reset();
    return true;
  }

 private:
  std::shared_ptr<ArchiveServer::ReadArchiver> archiver_;
};

}  // namespace

std::shared_ptr<ArchiveServer::Logging::Writer> LoginSession::ArchiveWriter(const char* format,
                                                                            const Common::UString& archiveName) {
  return writer_->CreateChild(ArchiveServer::Logging::MakeMessage(format, WideToAscii(archiveName)));
}

std::shared_ptr<ArchiveServer::ArchiveSession> LoginSession::MakeArchiveSession(
    const Common::UString& archiveName, int openMode, const std::shared_ptr<ArchiveServer::Tracer>& tracer,
    const std::shared_ptr<ArchiveServer::Logging::Writer>& writer) {
  return ArchiveServer::CreateDelayedArchiveSession(archiveName, Common::UString(), openMode, location_, tracer,
                                                    writer);
}

// A missing or unencrypted archive gets nothing. Two ids are in play: the storage key is the
// access id that callers present, while LibraryPasswordId names the password inside the archive.
// Once a refused password is removed, its access id has no entry left for IsAccessible to prolong.
void LoginSession::ApplyStoredPasswords(const Common::UString& archiveName, ArchiveServer::ArchiveSession& session) {
  if (!location_->ArchiveExists(Common::UString(), archiveName)) return;
  if (!session.GetEncryptionAlgorithm()) return;
  // RemovePassword runs while this range is being walked, so the loop depends on GetPasswords
  // returning something that the removal leaves intact.
  for (const auto& [passwordId, information] : passwords_->GetPasswords(archiveName)) {
    if (!session.UseEncryptionPassword(information.LibraryPasswordId, information.Password)) {
      passwords_->RemovePassword(archiveName, passwordId);
    }
  }
}

// An unencrypted archive passes without a look at the password storage. For an encrypted one the
// check has a side effect: success also prolongs the life of the kept password.
bool LoginSession::IsAccessible(bool encrypted, const Common::UString& archiveName, const std::string& passwordId) {
  return !encrypted || ProlongArchiveAccess(archiveName, passwordId);
}

// The lock spans lookup and insertion, so concurrent first requests for a name share one archiver.
// The entry is stored last: if opening or a password step throws, nothing is cached and the next
// call tries again.
std::shared_ptr<ArchiveServer::ReadArchiver> LoginSession::GetReadArchiver(const Common::UString& archiveName) {
  Platform::MutexLock lock(archiversMutex_);
  const auto found = readArchivers_.find(archiveName);
  if (found != readArchivers_.end()) return found->second.archiver;
  std::shared_ptr<ArchiveServer::Logging::Writer> writer = ArchiveWriter("Archive '{}'", archiveName);
  ArchiveServer::Logging::WriteText(*writer, 0, "Creating read archiver...");
  std::shared_ptr<ArchiveServer::ArchiveSession> session =
      MakeArchiveSession(archiveName, ArchiveServer::kOpenForReading,
                         ArchiveServer::CreateArchiveTracer(WideToAscii(archiveName)), writer);
  std::shared_ptr<ArchiveServer::ReadArchiver> archiver = ArchiveServer::CreateReadArchiver(session, writer);
  ApplyStoredPasswords(archiveName, *session);
  readArchivers_[archiveName] = ReadArchiverEntry{archiver, true};
  return archiver;
}

// The archiver is opened and cached before the password check, because it is the archiver that
// tells whether the archive is encrypted. A null result comes together with passwordRequired set
// to true.
std::shared_ptr<ArchiveServer::ReadArchiver> LoginSession::GetUnlockedReadArchiver(const Common::UString& archiveName,
                                                                                   const std::string& passwordId,
                                                                                   bool& passwordRequired) {
  std::shared_ptr<ArchiveServer::ReadArchiver> archiver = GetReadArchiver(archiveName);
  passwordRequired = !IsAccessible(archiver->GetEncryptionAlgorithm(), archiveName, passwordId);
  return passwordRequired ? nullptr : archiver;
}

void LoginSession::CloseReadArchiver(const Common::UString& archiveName, const Common::UString& folder) {
  // Folder and name are joined without a separator: "a/" and "b" give "a/b". GetReadArchiver files
  // an archiver under the exact name it was given, so only an equal string finds it here.
  const Common::UString key = folder + archiveName;
  // Lives outside the locked block so that it is destroyed after the unlock. A request that still
  // holds the archiver keeps the archive open until it lets go.
  std::shared_ptr<ArchiveServer::ReadArchiver> released;
  {
    Platform::MutexLock lock(archiversMutex_);
    ArchiveServer::Logging::WriteText(*ArchiveWriter("Archive '{}'", key), 0, "Closing read archiver...");
    const auto found = readArchivers_.find(key);
    if (found == readArchivers_.end()) return;
    released = std::move(found->second.archiver);
    readArchivers_.erase(found);
  }
  // A last reference closes the archive here, outside the lock.
}

void LoginSession::ClearReadArchivers() {
  // Declared before the lock and therefore destroyed after it: the swap empties the map under the
  // lock, and the archivers are released once the lock is free.
  std::map<Common::UString, ReadArchiverEntry> released;
  Platform::MutexLock lock(archiversMutex_);
  released.swap(readArchivers_);
}

// The scheme is checked before the map, so an unknown version throws even when the archiver is
// already open. An open archiver is left as it is: inherit and schemeVersion of a later call do
// not change it.
void LoginSession::EnsureWriteArchiverCreated(const Common::UString& archiveName, bool inherit, int schemeVersion) {
  // A backup is written through its scheme: a version without one opens
  // nothing.
  std::shared_ptr<ArchiveServer::ArchiveScheme> scheme =
      schemeVersion > 0 ? ArchiveServer::FindArchiveScheme(schemes_, static_cast<std::uint32_t>(schemeVersion)) : nullptr;
  // Versions of zero or less skip the lookup and end here as well. Without that guard the cast
  // would turn -1 into 4294967295.
  if (!scheme) {
    Common::ThrowError(Common::Error(kErrorNoScheme,
                                     Common::FormatWithArgument("No archive scheme for API version {0}",
                                                                std::to_string(schemeVersion)),
                                     ERROR_LOCATION_AT("EnsureWriteArchiverCreated", 3)));
  }
  Platform::MutexLock lock(archiversMutex_);
  if (readWriteArchivers_.count(archiveName) != 0) return;
  // Opening for writing would make a missing archive: a backup needs one that
  // was created.
  if (!location_->ArchiveExists(Common::UString(), archiveName)) {
    Common::ThrowError(ArchiveServer::MakeStatusError(ArchiveServer::kErrorArchiveNotFound, "Archive file not found", 0,
                                                      ERROR_LOCATION_AT("EnsureWriteArchiverCreated", 2)));
  }
  ArchiveServer::Logging::WriteText(*ArchiveWriter("Archive '{}'", archiveName), 0, "Creating read/writer archiver...");
  std::unique_ptr<ArchiveServer::BackupActions> policy =
      inherit ? ArchiveServer::CreateDifferentialBackupActions() : ArchiveServer::CreateInheritanceBackupActions();
  std::shared_ptr<ArchiveServer::Tracer> tracer = ArchiveServer::CreateArchiveTracer(WideToAscii(archiveName));
  std::shared_ptr<ArchiveServer::ArchiveSession> session =
      MakeArchiveSession(archiveName, ArchiveServer::kOpenForWriting, tracer, ArchiveWriter("Archive {}", archiveName));
  // CreateArchive writes this value. The test comes before the map is touched, so a refused
  // archive leaves no entry behind and its session is dropped as the exception leaves.
  if (session->GetMeta(ArchiveServer::MetaId::ArchiveType).empty()) {
    Common::ThrowError(ArchiveServer::MakeStatusError(kErrorArchiveMetaAbsent, "Archive meta absent: AR_META_TYPE", 0,
                                                      ERROR_LOCATION_AT("EnsureWriteArchiverCreated", 1)));
  }
  ApplyStoredPasswords(archiveName, *session);
  // In C++17 the right side of an assignment is evaluated first. If making the archiver throws, no
  // null entry appears in the map, which the count test above would take for an open archiver.
  readWriteArchivers_[archiveName] =
      ArchiveServer::CreateReadWriteArchiver(std::move(session), std::move(policy), std::move(scheme), tracer);
}

std::shared_ptr<ArchiveServer::ReadWriteArchiver> LoginSession::FindReadWriteArchiver(
    const Common::UString& archiveName) {
  Platform::MutexLock lock(archiversMutex_);
  const auto found = readWriteArchivers_.find(archiveName);
  return found == readWriteArchivers_.end() ? nullptr : found->second;
}

// Null has two meanings, told apart by passwordRequired: false when no archiver is open for the
// name, true when the archive is encrypted and the password id gives no access.
std::shared_ptr<ArchiveServer::ReadWriteArchiver> LoginSession::FindUnlockedReadWriteArchiver(
    const Common::UString& archiveName, const std::string& passwordId, bool& passwordRequired) {
  passwordRequired = false;
  std::shared_ptr<ArchiveServer::ReadWriteArchiver> archiver = FindReadWriteArchiver(archiveName);
  if (!archiver) return nullptr;
  passwordRequired = !IsAccessible(archiver->GetEncryptionAlgorithm(), archiveName, passwordId);
  return passwordRequired ? nullptr : archiver;
}

// Returns a copy, so the caller can walk it without the lock while other threads open and close
// archivers. The copied pointers keep the archivers alive even after they have left the session's
// map.
std::map<Common::UString, std::shared_ptr<ArchiveServer::ReadWriteArchiver>> LoginSession::GetReadWriteArchivers() {
  Platform::MutexLock lock(archiversMutex_);
  return readWriteArchivers_;
}

void LoginSession::CloseReadWriteArchiver(const Common::UString& archiveName, bool withCommit) {
  Platform::MutexLock lock(archiversMutex_);
  ArchiveServer::Logging::WriteText(*ArchiveWriter("Archive '{}'", archiveName), 0, "Closing read/write archiver...");
  const auto found = readWriteArchivers_.find(archiveName);
  if (found == readWriteArchivers_.end()) return;
  // Runs under the lock, so no other thread can look the archiver up halfway through its close.
  // The entry goes after Close returns; if Close throws, it stays in the map.
  found->second->Close(withCommit);
  readWriteArchivers_.erase(found);
}

void LoginSession::SweepIdleReadArchivers() {
  std::vector<std::pair<Common::UString, std::shared_ptr<ArchiveServer::ReadArchiver>>> idle;
  if (!archiversMutex_.try_lock()) return;
  for (auto entry = readArchivers_.begin(); entry != readArchivers_.end();) {
    ReadArchiverEntry& value = entry->second;
    // The map holds one reference, so a count above 1 means a caller has another. Example: held at
    // sweep 1, the flag is true; released before sweep 2, the flag drops to false; still unheld at
    // sweep 3, the archiver is taken out.
    if (value.archiver.use_count() > 1) {
      value.recentlyUsed = true;
    } else if (value.recentlyUsed) {
      value.recentlyUsed = false;
    } else {
      // The name is copied and the archiver moved out before erase destroys the entry. Since erase
      // already returns the next entry, the increment below has to be skipped.
      idle.emplace_back(entry->first, std::move(value.archiver));
      entry = readArchivers_.erase(entry);
      continue;
    }
    ++entry;
  }
  // The idle list now owns these archivers alone. A request for one of the names from here on
  // opens a new archiver, even if the old one is still waiting to be closed.
  archiversMutex_.unlock();
  for (auto& [name, archiver] : idle) {
    // The move makes the task the sole owner, so the end of the idle list does not close the
    // archive on the sweeping thread.
    auto task = std::make_shared<CloseReadArchiverTask>(std::move(archiver));
    const std::string archiveId = WideToAscii(name);
    ArchiveServer::Logging::WriteText(*ArchiveWriter("Archive '{}'", name), 0, "Scheduling read archiver to close...");
    std::unique_ptr<InTaskScheduler> scheduler = taskProcessor_->GetInTaskScheduler(archiveId);
    (void)scheduler->Schedule(std::move(task));
  }
}

}  // namespace Http::Detail
