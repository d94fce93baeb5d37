// The archive session over the archive engine: one engine archive handle,
// opened on first use and kept for the session's life, shared by everything
// that works on the archive file in this process (the location hands the
// session out). Operations may run on several threads at once; only the
// opening of the handle is serialised.
//
// The engine handle is closed by whichever thread lets go of its last owner
// (the session, an item writer, an items reader, a data reader or a stream).
// The destructor waits for that close, but only up to a limit: a thread that
// drops the session while it still holds one of its readers or streams goes
// on after the limit (with a warning) instead of waiting for itself.
//
// The scheme of a slice is read and parsed once and kept for the handle's
// life. Only this session's own slice and password changes (which forget every
// kept scheme) and commits of other handles can change an answer: a writer
// handle has no other writer beside it, and a read-only handle's kept scheme
// serves only while the engine's data version shows no commit of another
// handle since it was read (one may have removed slices meanwhile).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "archive/archive_api_remote.h"
#include "archive/archive_session.h"
#include "archive/kelvet_statistics.h"
#include "common/event.h"
#include "common/ustring.h"
#include "http/archive_tracer.h"
#include "platform/thread_safety.h"

namespace ArchiveServer {

// The engine metadata key of a MetaId; 0x2A00003 "Unexpected meta ID" for
// any other id.
int GetMetaKeyByMetaId(MetaId id);

class KelvetSession final : public ArchiveSession, public std::enable_shared_from_this<KelvetSession> {
 public:
  static constexpr std::chrono::milliseconds kDefaultCloseWaitLimit{5000};

  // openMode: the engine mode of the first open (AR_MODE_*).
  KelvetSession(std::shared_ptr<Kelvet::Remote::Api> api, std::shared_ptr<Kelvet::IO::Directory> directory,
                Common::UString archiveId, std::string archivePath, int openMode,
                std::shared_ptr<ArchiveScheme> defaultScheme, std::shared_ptr<Tracer> tracer,
                std::chrono::milliseconds closeWaitLimit = kDefaultCloseWaitLimit);
  ~KelvetSession() override;

  // Opens the engine archive now; `mode` is the mode the caller needs
  // (AR_MODE_READONLY lets a refused writer fall back to reading).
  void OpenArchive(int mode);
  const std::shared_ptr<KelvetStatistics>& GetStatistics() const { return statistics_; }

  Common::UString GetArchiveId() override;
  std::shared_ptr<ArchiveScheme> GetScheme(std::uint64_t sliceId) override;
  std::shared_ptr<ItemsReader> CreateItemsReader(const Common::UString& path, std::uint32_t kind,
                                                 const PageOffset& offset, std::uint64_t sliceId, std::int32_t depth,
                                                 bool showDeleted, bool showChanges) override;
  std::shared_ptr<ItemWriter> CreateItemWriter(int inheritanceType,
                                               const std::shared_ptr<ArchiveScheme>& scheme) override;
  std::shared_ptr<ItemWriter> CreateItemWriter(int inheritanceType, const std::shared_ptr<ArchiveScheme>& scheme,
                                               std::uint64_t creationTime) override;
  SliceList ListSlices(const SliceQuery& query) override;
  bool FindLastSlice(SliceInfo& info) override;
  bool FindOpenedSlice(SliceInfo& info) override;
  void RemoveSlice(std::uint32_t sliceId) override;
  Common::UString GetMeta(MetaId id) override;
  void SetMeta(MetaId id, const Common::UString& value) override;
  bool GetEncryptionAlgorithm() override;
  void SetEncryptionAlgorithm(const std::string& passwordId, const Common::UString& password) override;
  bool UseEncryptionPassword(const std::string& passwordId, const Common::UString& password) override;
  void SetEncryptionPassword(const std::string& passwordId, const Common::UString& password) override;
  // Holds the handle only once it is open: holding never opens it.
  HeldReads HoldReads() override;
  // Unknown before the handle is open.
  ContentVersion GetContentVersion() override;
  void Noop() override;
  void Commit() override;
  void Commit(std::uint64_t commitTime) override;

 private:
  std::shared_ptr<Kelvet::Remote::Archive> GetArchive(int neededMode) EXCLUDES(mutex_);
  // Opens one engine handle in `mode`; none (and the status) when the engine
  // refuses.
  std::unique_ptr<Kelvet::Remote::Archive> TryOpen(int mode, int& status);
  // Forgets the kept schemes, also those being loaded now.
  void ForgetSchemes() EXCLUDES(mutex_);
  // Wraps a change of the slices, or of what the handle may read of them:
  // forgets the kept schemes before and after it (also when it fails).
  class SchemeChange {
   public:
    explicit SchemeChange(KelvetSession& session);
    ~SchemeChange();
    SchemeChange(const SchemeChange&) = delete;
    SchemeChange& operator=(const SchemeChange&) = delete;

   private:
    KelvetSession& session_;
  };

  const std::shared_ptr<Kelvet::Remote::Api> api_;
  const std::shared_ptr<Kelvet::IO::Directory> directory_;
  const Common::UString archiveId_;
  const std::string archivePath_;
  const int openMode_;
  const std::shared_ptr<ArchiveScheme> defaultScheme_;
  const std::shared_ptr<Tracer> tracer_;
  const std::shared_ptr<KelvetStatistics> statistics_;
  const std::chrono::milliseconds closeWaitLimit_;
  Platform::Mutex mutex_;
  std::shared_ptr<Kelvet::Remote::Archive> archive_ GUARDED_BY(mutex_);
  // Whether archive_ is a writer handle (schemes are kept only then).
  bool writer_ GUARDED_BY(mutex_) = false;
  // A parsed scheme and the data version it was read at (0 on a writer handle).
  struct KeptScheme {
    std::uint64_t dataVersion = 0;
    std::shared_ptr<ArchiveScheme> scheme;
  };
  std::map<std::uint64_t, KeptScheme> schemes_ GUARDED_BY(mutex_);
  // Counts ForgetSchemes calls: a scheme loaded across one is not kept.
  std::uint64_t schemeGeneration_ GUARDED_BY(mutex_) = 0;
  // Set while no engine handle of this session is open; shared with the
  // handle's deleter, which may run after the session is gone.
  const std::shared_ptr<Common::Event> closed_;
};

}  // namespace ArchiveServer
