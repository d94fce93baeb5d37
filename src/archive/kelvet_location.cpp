/*
 * Maps archive names and folders to files beneath one root path, and opens, lists, finds and
 * deletes them through engine directories. An operation checks the names first, then builds the
 * path and opens the folder. Open shares one session per archive: a map guarded by mutex_ holds a
 * weak pointer to the session and an event, which the session's deleter sets once the session is
 * gone. An Open that comes while a session is being destroyed waits for that event. How a
 * directory is opened is left to the derived class.
 */
#include "archive/kelvet_location.h"

#include <sys/stat.h>

#include <utility>

#include "archive/archive_errors.h"
#include "archive/kelvet_session.h"
#include "common/safe_assert.h"
#include "common/text_format.h"
#include "common/utf8.h"
#include "file/file_utils.h"
#include "file/posix_dir.h"

namespace ArchiveServer {
namespace {

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The archive's file name (UTF-8): the name and the archive extension, or a
// migrating file's name as it stands.
std::string MakeFileName(const Common::UString& name) {
  std::string fileName = Common::ConvertToUtf8(name);
  if (!EndsWith(fileName, kMigratingSuffix)) fileName += kArchiveExtension;
  return fileName;
}

[[noreturn]] void ThrowInvalidName(const char* text, const Common::ErrorLocation& location) {
  Common::ThrowError(MakeStatusError(kErrorInvalidData, text, 0, location));
}

void CheckNames(const Common::UString& archiveName, const Common::UString& folder) {
  if (!folder.empty() && !IsSafePathComponent(folder)) ThrowInvalidName("Invalid archive folder name.", ERROR_LOCATION);
  if (!IsSafeArchiveName(archiveName)) ThrowInvalidName("Invalid archive name.", ERROR_LOCATION);
}

void CheckFolder(const Common::UString& folder) {
  if (!folder.empty() && !IsSafePathComponent(folder)) ThrowInvalidName("Invalid archive folder name.", ERROR_LOCATION);
}

bool ArchiveFileExists(const std::shared_ptr<Kelvet::IO::Directory>& directory, const std::string& fileName) {
  for (Kelvet::IO::DirectoryIterator entries(directory); entries.HasCurrent(); entries.MoveNext()) {
    if (fileName == entries.GetName()) return true;
  }
  return false;
}

// Releases a session the location handed out, then tells a waiting Open that
// the archive is free again.
struct ArchiveSessionDeleter {
  std::shared_ptr<Common::Event> destroyed;
  // The event is set only after the delete; the other way round, a waiting Open could open the
  // file while the old session is still closing it.
  void operator()(KelvetSession* session) const noexcept {
    delete session;
    destroyed->Set();
  }
};

// Archives hold the users' data: every folder made on the way to a location
// (the archive root, a user's folder) is the server account's alone, as are
// the engine's files inside them.
constexpr access_rights kArchiveFolderRights{0, 0700};

// Parents are made first: the recursion climbs until a parent exists, is empty or equals its own
// child. For /data/u/v with only /data present it makes /data/u, then /data/u/v.
void CreateArchiveFolders(const Common::UString& path) {
  const Common::UString parent = GetParentPath(path);
  if (!parent.empty() && parent != path && !FileExist(parent)) CreateArchiveFolders(parent);
  CreateDirectory(path, &kArchiveFolderRights);
}

class LocalKelvetLocation final : public KelvetLocation {
 public:
  using KelvetLocation::KelvetLocation;

 protected:
  std::shared_ptr<Kelvet::IO::Directory> OpenDirectory(const std::string& path) override {
    return api_->OpenLocalDirectory(path);
  }
};

}  // namespace

// The zero unit is looked for first because c_str passes the name on as a zero-terminated string:
// "a", a zero and "/b" would be judged as "a" alone.
bool IsSafePathComponent(const Common::UString& name) {
  return name.find(u'\0') == Common::UString::npos && IsSafeEntryName(name.c_str());
}

// A name with the migrating suffix is refused because MakeFileName would use it unchanged, without
// the archive extension, and so address a migrating file.
bool IsSafeArchiveName(const Common::UString& name) {
  static const Common::UString migrating = Common::AsciiToWide(kMigratingSuffix);
  return IsSafePathComponent(name) && !(name.size() >= migrating.size() &&
                                        name.compare(name.size() - migrating.size(), migrating.size(), migrating) == 0);
}

KelvetLocation::KelvetLocation(std::shared_ptr<Kelvet::Remote::Api> api, Common::UString path, int mode,
                               std::shared_ptr<ArchiveScheme> scheme, std::shared_ptr<Tracer> tracer)
    : api_(std::move(api)),
      path_(std::move(path)),
      mode_(mode),
      scheme_(std::move(scheme)),
      tracer_(std::move(tracer)) {
  if (mode_ != AR_MODE_APPEND && mode_ != AR_MODE_REWRITE && mode_ != AR_MODE_READONLY) {
    Common::SafeAssertFailed("Mode == AR_MODE_APPEND || Mode == AR_MODE_REWRITE || Mode == AR_MODE_READONLY", __FILE__,
                             __LINE__);
  }
}

KelvetLocation::~KelvetLocation() = default;

// With the root "/r", name "n" and folder "u" give "/r/u/n" plus the extension, the folder alone
// gives "/r/u/", and neither gives "/r". OpenFolder relies on the slash at the end when it cuts
// one character off.
Common::UString KelvetLocation::MakeArchivePath(const Common::UString& name, const Common::UString& folder) const {
  if (name.empty() && folder.empty()) return path_;
  Common::UString result = path_;
  if (!path_.empty()) result += u'/';
  if (!folder.empty()) {
    result += folder;
    result += u'/';
  }
  if (!name.empty()) result += Common::ConvertFromUtf8(MakeFileName(name));
  return result;
}

// lstat looks at the link itself where stat would follow it. A path it cannot examine, such as a
// file not yet made, counts as no link.
bool KelvetLocation::IsLink(const std::string& path) const {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::shared_ptr<Kelvet::IO::Directory> KelvetLocation::OpenFolder(const Common::UString& folder) {
  // For a folder this ends in "/", which is cut off for the link test: with the slash, lstat would
  // follow the link and report its target. The root path itself is not tested.
  const std::string path = Common::ConvertToUtf8(MakeArchivePath(Common::UString(), folder));
  // Archives are opened beneath the location's folder only: a folder that is
  // a link could lead anywhere.
  if (!folder.empty() && IsLink(path.substr(0, path.size() - 1))) ThrowInvalidName("Invalid archive folder name.", ERROR_LOCATION);
  return OpenDirectory(path);
}

// writeFlag counts only when a new session is opened; a live one is returned as it is.
std::shared_ptr<ArchiveSession> KelvetLocation::Open(const Common::UString& archiveName, const Common::UString& folder,
                                                     int writeFlag) {
  CheckNames(archiveName, folder);
  const std::string key = Common::ConvertToUtf8(MakeArchivePath(archiveName, folder));
  for (;;) {
    std::shared_ptr<Common::Event> destroyed;
    {
      // Held across both the lookup and OpenNew, so that two callers cannot each open the same
      // archive.
      Platform::MutexLock lock(mutex_);
      auto found = sessions_.find(key);
      if (found == sessions_.end()) {
        return OpenNew(key, archiveName, folder, writeFlag, std::make_shared<Common::Event>(true, true));
      }
      // An expired pointer does not yet mean a closed archive, since the deleter may still be
      // running; only the event tells. Wait(0) looks at it without blocking, and once it is set
      // the same event serves the new session.
      if (std::shared_ptr<ArchiveSession> session = found->second.session.lock()) return session;
      destroyed = found->second.destroyed;
      if (destroyed->Wait(0)) return OpenNew(key, archiveName, folder, writeFlag, destroyed);
    }
    // The last session of the archive is still being destroyed (which takes
    // a bounded time); wait without holding the location's lock, then look
    // again: another caller may have opened the archive meanwhile.
    destroyed->Wait();
  }
}

// Called with mutex_ held. The map is changed only after OpenArchive has succeeded, so a failed
// attempt leaves no entry for a session that did not open.
std::shared_ptr<ArchiveSession> KelvetLocation::OpenNew(const std::string& key, const Common::UString& archiveName,
                                                        const Common::UString& folder, int writeFlag,
                                                        std::shared_ptr<Common::Event> destroyed) {
  std::shared_ptr<Kelvet::IO::Directory> directory = OpenFolder(folder);
  const std::string fileName = MakeFileName(archiveName);
  if (writeFlag == kOpenForReading && !ArchiveFileExists(directory, fileName)) {
    Common::ThrowError(MakeStatusError(kErrorArchiveNotFound, "Archive file not found", 0, ERROR_LOCATION));
  }
  const std::string filePath = Common::ConvertToUtf8(MakeArchivePath(archiveName, folder));
  if (IsLink(filePath)) ThrowInvalidName("Invalid archive name.", ERROR_LOCATION);

  std::shared_ptr<Tracer> tracer = CreateArchiveTracer(Common::ConvertToUtf8(archiveName));
  std::shared_ptr<KelvetSession> session(
      new KelvetSession(api_, directory, archiveName, fileName, mode_, scheme_, std::move(tracer)),
      ArchiveSessionDeleter{destroyed});
  session->OpenArchive(writeFlag == kOpenForReading ? AR_MODE_READONLY : 0);
  // From here until the deleter sets the event, an Open that finds the session expired has to
  // wait. If OpenArchive throws, unwinding runs the deleter, which sets the event, so later calls
  // are not held up.
  destroyed->Reset();
  Entry& entry = sessions_[key];
  entry.session = session;
  entry.destroyed = std::move(destroyed);
  return session;
}

// Adds to names without clearing it. The extension is cut off so that a listed name fits Open,
// where MakeFileName appends it again.
void KelvetLocation::ListArchives(const Common::UString& folder, std::vector<Common::UString>& names) {
  CheckFolder(folder);
  std::shared_ptr<Kelvet::IO::Directory> directory = OpenFolder(folder);
  for (Kelvet::IO::DirectoryIterator entries(directory); entries.HasCurrent(); entries.MoveNext()) {
    const std::string name = entries.GetName();
    if (!EndsWith(name, kArchiveExtension)) continue;
    names.push_back(
        Common::ConvertFromUtf8(name.substr(0, name.size() - std::char_traits<char>::length(kArchiveExtension))));
  }
}

// The folder comes first here and in DeleteArchive, while Open takes the name first. Both are of
// the same type, so the compiler does not notice a swap.
bool KelvetLocation::ArchiveExists(const Common::UString& folder, const Common::UString& archiveName) {
  CheckNames(archiveName, folder);
  return ArchiveFileExists(OpenFolder(folder), MakeFileName(archiveName));
}

// A missing file is only traced, so deleting an archive twice is no error. A Common::Error from
// the engine is raised again under its own code, which callers can still test, with the file name
// in the text and the first error as its reason.
void KelvetLocation::DeleteArchive(const Common::UString& folder, const Common::UString& archiveName) {
  CheckNames(archiveName, folder);
  std::shared_ptr<Kelvet::IO::Directory> directory = OpenFolder(folder);
  const std::string fileName = MakeFileName(archiveName);
  try {
    if (!directory->Delete(fileName)) {
      tracer_->Trace(
          Common::kTraceInformation, kArchiveTraceFacility, "%s",
          Common::FormatWithArgument("Cannot delete archive '{0}' because it does not exist.", fileName).c_str());
    }
  } catch (const Common::Error& error) {
    Common::Error wrapped(error.GetCode(),
                          Common::FormatWithArgument("Failed to delete archive '{0}'.", fileName).c_str(),
                          ERROR_LOCATION_AT("DeleteArchive", __LINE__));
    wrapped.AddReason(error);
    Common::ThrowError(wrapped);
  }
}

std::shared_ptr<ArchiveLocation> CreateLocalKelvetLocation(std::shared_ptr<Kelvet::Remote::Api> api,
                                                           const Common::UString& path, int mode,
                                                           std::shared_ptr<ArchiveScheme> scheme,
                                                           std::shared_ptr<Tracer> tracer) {
  auto location =
      std::make_shared<LocalKelvetLocation>(std::move(api), path, mode, std::move(scheme), std::move(tracer));
  // A read-only location leaves the disk as it is; its root may be missing.
  if (mode != AR_MODE_READONLY) CreateArchiveFolders(path);
  return location;
}

}  // namespace ArchiveServer
