// A place that holds archives (a folder of the box, later the cloud storage).
// It opens archive sessions, at most one per archive file in the process, so
// that every user of an archive shares one session while any of them holds it;
// it lists, finds and deletes archives.
//
// Archive names and folders come from clients: each must be one path
// component (see IsSafeArchiveName) and is refused with 0x2A00016 before any
// file is touched. All operations may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "archive/archive_session.h"
#include "common/non_copyable.h"
#include "common/ustring.h"

namespace ArchiveServer {

inline constexpr char kArchiveExtension[] = ".orkx";
inline constexpr char kMigratingSuffix[] = ".~migrating";

// Write flags of ArchiveLocation::Open.
inline constexpr int kOpenForReading = 0;
inline constexpr int kOpenForWriting = 1;

class ArchiveLocation : public Common::NonCopyable {
 public:
  virtual ~ArchiveLocation() = default;
  // The shared session of the archive; a new one opens the engine archive at
  // once. Reading a missing archive fails with 0x2A00025 "Archive file not
  // found"; writing creates it.
  virtual std::shared_ptr<ArchiveSession> Open(const Common::UString& archiveName, const Common::UString& folder,
                                               int writeFlag) = 0;
  // Appends the names of the folder's archives.
  virtual void ListArchives(const Common::UString& folder, std::vector<Common::UString>& names) = 0;
  // A missing archive is traced, not an error.
  virtual void DeleteArchive(const Common::UString& folder, const Common::UString& archiveName) = 0;
  virtual bool ArchiveExists(const Common::UString& folder, const Common::UString& archiveName) = 0;
};

// One path component: not empty, not "." or "..", no "/", "\\", NUL or other
// control character. Also the rule for the login names that name the folder
// of a login's location.
bool IsSafePathComponent(const Common::UString& name);
// A safe path component that does not end in the migrating suffix, which
// only the system itself gives.
bool IsSafeArchiveName(const Common::UString& name);

}  // namespace ArchiveServer
