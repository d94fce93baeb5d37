// Archive locations over the archive engine's directories. KelvetLocation
// holds what both kinds share (the table of open sessions, listing, deleting);
// a kind supplies OpenDirectory. The local kind opens folders of the box.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "archive/archive_api_remote.h"
#include "archive/archive_location.h"
#include "archive/archive_scheme.h"
#include "common/event.h"
#include "http/archive_tracer.h"
#include "platform/thread_safety.h"

namespace ArchiveServer {

class KelvetLocation : public ArchiveLocation {
 public:
  // mode: the engine mode sessions open their archives in (AR_MODE_*).
  KelvetLocation(std::shared_ptr<Kelvet::Remote::Api> api, Common::UString path, int mode,
                 std::shared_ptr<ArchiveScheme> scheme, std::shared_ptr<Tracer> tracer);
  ~KelvetLocation() override;

  std::shared_ptr<ArchiveSession> Open(const Common::UString& archiveName, const Common::UString& folder,
                                       int writeFlag) override;
  void ListArchives(const Common::UString& folder, std::vector<Common::UString>& names) override;
  void DeleteArchive(const Common::UString& folder, const Common::UString& archiveName) override;
  bool ArchiveExists(const Common::UString& folder, const Common::UString& archiveName) override;

  // The path of an archive (or, with an empty name, of a folder) in the location.
  Common::UString MakeArchivePath(const Common::UString& name, const Common::UString& folder) const;

 protected:
  virtual std::shared_ptr<Kelvet::IO::Directory> OpenDirectory(const std::string& path) = 0;
  // The folder's directory, refused when the folder is a link.
  std::shared_ptr<Kelvet::IO::Directory> OpenFolder(const Common::UString& folder);
  // Whether a local path is a symbolic link (the cloud kind has none).
  virtual bool IsLink(const std::string& path) const;

  const std::shared_ptr<Kelvet::Remote::Api> api_;
  const Common::UString path_;
  const int mode_;

 private:
  struct Entry {
    std::weak_ptr<ArchiveSession> session;
    // Set once the entry's last session has been destroyed.
    std::shared_ptr<Common::Event> destroyed;
  };
  std::shared_ptr<ArchiveSession> OpenNew(const std::string& key, const Common::UString& archiveName,
                                          const Common::UString& folder, int writeFlag,
                                          std::shared_ptr<Common::Event> destroyed) REQUIRES(mutex_);

  const std::shared_ptr<ArchiveScheme> scheme_;
  const std::shared_ptr<Tracer> tracer_;
  Platform::Mutex mutex_;
  std::map<std::string, Entry> sessions_ GUARDED_BY(mutex_);
};

// A location over a folder of the box, created with its missing parents
// (each 0700) unless the mode is AR_MODE_READONLY.
std::shared_ptr<ArchiveLocation> CreateLocalKelvetLocation(std::shared_ptr<Kelvet::Remote::Api> api,
                                                           const Common::UString& path, int mode,
                                                           std::shared_ptr<ArchiveScheme> scheme,
                                                           std::shared_ptr<Tracer> tracer);

}  // namespace ArchiveServer
