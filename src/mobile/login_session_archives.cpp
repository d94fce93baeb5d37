// The login session's operations on whole archives of its location: create
// (or reopen) with metadata and encryption, add a password, unlock, prolong
// the unlock, list, delete, and delete one backup.
#include <string>
#include <vector>

#include "archive/archive_errors.h"
#include "common/error.h"
#include "common/utf8.h"
#include "mobile/archive_password_storage.h"
#include "mobile/encrypted_archive_access.h"
#include "mobile/login_session_detail.h"

namespace Http::Detail {
namespace {

// Works on the location directly, with a session opened for the single call, except for unlocking,
// which acts on a read archiver the caller already holds. Passwords that an archive accepts on
// creation, reopening or unlocking are put in the password storage under an access id; a later
// call presents that id instead of the password. The archivers' side reads the same storage when
// it opens an archive, so a password accepted here also reaches sessions opened afterwards.
inline constexpr std::uint32_t kErrorBadSliceNumber = 0x2A0004A;
inline constexpr char16_t kArchiveVersion[] = u"1.0.0.1";

// Writes the descriptive metadata of a created archive; the display name only
// when there is one.
void WriteArchiveMeta(ArchiveServer::ArchiveSession& session, const Common::UString& archiveName,
                      const std::string& displayName, int apiVersion, const std::string& archiveType,
                      const std::string& resourceId) {
  using ArchiveServer::MetaId;
  // When an archive is reopened without a display name, the name it already has stays.
  if (!displayName.empty()) session.SetMeta(MetaId::DisplayName, Common::ConvertFromUtf8(displayName));
  // Without a resource id the archive name stands in, so the field is filled either way.
  session.SetMeta(MetaId::DeviceId, resourceId.empty() ? archiveName : Common::AsciiToWide(resourceId));
  session.SetMeta(MetaId::DeviceType, Common::AsciiToWide(std::to_string(apiVersion)));
  session.SetMeta(MetaId::Version, kArchiveVersion);
  // EnsureWriteArchiverCreated refuses an archive in which this value is empty, so an archive
  // created with an empty type cannot take a backup.
  session.SetMeta(MetaId::ArchiveType, Common::AsciiToWide(archiveType));
}

// An id supplied by the caller is kept, so a client can renew its access under the id it already
// has; only an empty one is replaced.
void EnsurePasswordId(std::string& passwordId) {
  if (passwordId.empty()) passwordId = GenerateGuidString();
}

}  // namespace

// There are four outcomes. A new archive, or an unencrypted one without slices, takes the password
// if one is given. An unencrypted one opened without a password succeeds and leaves passwordId
// alone. An unencrypted one with slices refuses a password. An encrypted one wants either its
// password or an id that is still kept.
EncryptedArchiveAccessResult LoginSession::CreateArchive(
    const Common::UString& archiveName, const std::string& displayName, const Core::Optional<Common::UString>& password,
    std::string& passwordId, int apiVersion, const std::string& archiveType, const std::string& resourceId) {
  // Must be asked before the open below, which makes a missing archive; asked afterwards, the
  // answer would be true for a new archive too.
  const bool existed = location_->ArchiveExists(Common::UString(), archiveName);
  std::shared_ptr<ArchiveServer::ArchiveSession> session =
      location_->Open(archiveName, Common::UString(), ArchiveServer::kOpenForWriting);
  WriteArchiveMeta(*session, archiveName, displayName, apiVersion, archiveType, resourceId);

  bool makeNew = !existed;
  if (existed && !session->GetEncryptionAlgorithm()) {
    if (password.IsNull()) return EncryptedArchiveAccessResult::Success;
    // An archive that already holds backups cannot be encrypted afterwards.
    ArchiveServer::SliceInfo last;
    // Only the return value matters here; the slice details are not used.
    if (session->FindLastSlice(last)) return EncryptedArchiveAccessResult::NotEncrypted;
    makeNew = true;
  }
  if (makeNew) {
    // The caller gets an id even without a password, but in that case nothing is stored under it.
    EnsurePasswordId(passwordId);
    if (password.IsNull()) return EncryptedArchiveAccessResult::Success;
    session->SetEncryptionAlgorithm(GetDefaultPasswordId(), password.Get());
    passwords_->AddPassword(archiveName, passwordId, {GetDefaultPasswordId(), password.Get()});
    return EncryptedArchiveAccessResult::Success;
  }
  // An existing encrypted archive.
  if (password.IsNull()) {
    // With no password to try, the kept id is the only proof of access, and using it prolongs its
    // life. An empty id is refused.
    return ProlongArchiveAccess(archiveName, passwordId) ? EncryptedArchiveAccessResult::Success
                                                         : EncryptedArchiveAccessResult::PasswordRefused;
  }
  EnsurePasswordId(passwordId);
  if (!session->UseEncryptionPassword(GetDefaultPasswordId(), password.Get())) {
    return EncryptedArchiveAccessResult::PasswordRefused;
  }
  // Stored under the id the archive reports, while ProlongArchiveAccess and ApplyStoredPasswords
  // search by archive name. The password is found again only if the two are equal.
  passwords_->AddPassword(session->GetArchiveId(), passwordId, {GetDefaultPasswordId(), password.Get()});
  return EncryptedArchiveAccessResult::Success;
}

// The primary password has to be accepted before the new one is set. Here newPasswordId names the
// password inside the archive and is no access id: nothing goes into the password storage, so a
// client gains access with the new password through UnlockArchive, passing this id as
// libraryPasswordId.
EncryptedArchiveAccessResult LoginSession::AddArchivePassword(const Common::UString& archiveName,
                                                              const Common::UString& primaryPassword,
                                                              const std::string& newPasswordId,
                                                              const Common::UString& newPassword) {
  std::shared_ptr<ArchiveServer::ArchiveSession> session =
      location_->Open(archiveName, Common::UString(), ArchiveServer::kOpenForReading);
  if (!session->GetEncryptionAlgorithm()) return EncryptedArchiveAccessResult::NotEncrypted;
  if (!session->UseEncryptionPassword(GetDefaultPasswordId(), primaryPassword)) {
    return EncryptedArchiveAccessResult::PasswordRefused;
  }
  session->SetEncryptionPassword(newPasswordId, newPassword);
  return EncryptedArchiveAccessResult::Success;
}

// passwordId is read and written: it stays untouched for an unencrypted archive and is otherwise
// filled when empty. The password goes to this archiver at once and to sessions opened later
// through ApplyStoredPasswords; archivers that are already open elsewhere are not told.
EncryptedArchiveAccessResult LoginSession::UnlockArchive(const std::shared_ptr<ArchiveServer::ReadArchiver>& archiver,
                                                         const std::string& libraryPasswordId,
                                                         const Common::UString& password, std::string& passwordId) {
  if (!archiver->GetEncryptionAlgorithm()) return EncryptedArchiveAccessResult::NotEncrypted;
  // A new id even when the password is then refused.
  EnsurePasswordId(passwordId);
  if (!archiver->UseEncryptionPassword(libraryPasswordId, password)) {
    return EncryptedArchiveAccessResult::PasswordRefused;
  }
  passwords_->AddPassword(archiver->GetArchiveId(), passwordId, {libraryPasswordId, password});
  return EncryptedArchiveAccessResult::Success;
}

// An empty id is turned down without asking the storage.
bool LoginSession::ProlongArchiveAccess(const Common::UString& archiveName, const std::string& passwordId) {
  return !passwordId.empty() && passwords_->ProlongPasswordLife(archiveName, passwordId);
}

std::vector<Common::UString> LoginSession::ListArchives(const Common::UString& folder) {
  std::vector<Common::UString> names;
  location_->ListArchives(folder, names);
  return names;
}

// Acts on the location alone. Archivers of the archive that are still open stay in the session's
// maps until they are closed by their own calls.
void LoginSession::DeleteArchive(const Common::UString& folder, const Common::UString& archiveName) {
  location_->DeleteArchive(folder, archiveName);
}

void LoginSession::DeleteSlice(const Common::UString& archiveName, std::uint64_t sliceId,
                               const std::string& passwordId) {
  // Opening for writing would make a missing archive, and a number beyond 32
  // bits would name another slice once narrowed.
  if (sliceId == 0 || sliceId > 0xFFFFFFFFu) {
    Common::ThrowError(ArchiveServer::MakeStatusError(kErrorBadSliceNumber, "Bad slice number format or zero", 0,
                                                      ERROR_LOCATION_AT("DeleteSlice", 1)));
  }
  if (!location_->ArchiveExists(Common::UString(), archiveName)) {
    Common::ThrowError(ArchiveServer::MakeStatusError(ArchiveServer::kErrorArchiveNotFound, "Archive file not found", 0,
                                                      ERROR_LOCATION_AT("DeleteSlice", 2)));
  }
  std::shared_ptr<ArchiveServer::ArchiveSession> session =
      location_->Open(archiveName, Common::UString(), ArchiveServer::kOpenForWriting);
  // The check needs the open session, which tells whether the archive is encrypted, and it
  // prolongs the kept password as well.
  if (!IsAccessible(session->GetEncryptionAlgorithm(), archiveName, passwordId)) {
    Common::ThrowError(ArchiveServer::MakeStatusError(
        ArchiveServer::kErrorEncrypted, "Failed to delete encrypted slice", 0, ERROR_LOCATION_AT("DeleteSlice", 3)));
  }
  // The range check above makes this cast exact. Without it 4294967297 would become 1 and slice 1
  // would be removed.
  session->RemoveSlice(static_cast<std::uint32_t>(sliceId));
}

}  // namespace Http::Detail
