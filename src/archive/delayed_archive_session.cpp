/*
 * Puts off opening an archive until an operation needs it. Plain forwarders call GetSession, which
 * opens through location_ under mutex_ or throws once closed_ is set, and use the shared_ptr it
 * returns after the lock is released. CommitWith sets closed_ after the real commit has returned,
 * so the state goes from unopened to open to closed and does not go back. CreateItemsReader ties
 * the real session to the reader it returns by means of ReaderLifetime.
 */
#include "archive/delayed_archive_session.h"

#include <utility>

#include "archive/archive_errors.h"
#include "platform/thread_safety.h"

namespace ArchiveServer {
namespace {

// Being noreturn lets the overrides below that have a result end without a return statement. The
// method's name is passed in so that the error's location names that method and not this helper.
[[noreturn]] void ThrowNoBackups(const char* text, const char* function) {
  Common::ThrowError(MakeStatusError(kErrorNoBackups, text, 0, ERROR_LOCATION_AT(function, 1)));
}

// The items of the last backup of an archive that has none.
class InvalidItemsReader final : public ItemsReader {
 public:
  Common::UString GetItemPath() override { ThrowNoBackups("There is no backups in archive", "GetItemPath"); }
  std::int32_t GetChildrenDepth() override { ThrowNoBackups("There is no backups in archive", "GetChildrenDepth"); }
  std::shared_ptr<DataReader> CreateReader() override {
    ThrowNoBackups("There is no backups in archive", "CreateReader");
  }
  // Answers instead of throwing, so a caller can find out that there is no backup before it
  // touches the other methods.
  bool IsValid() override { return false; }
  // From here on the text ends in a period and a space, while the methods above have neither.
  // Tests compare both forms letter for letter.
  bool IsDeleted() override { ThrowNoBackups("There is no backups in archive. ", "IsDeleted"); }
  bool IsModified() override { ThrowNoBackups("There is no backups in archive. ", "IsModified"); }
  void MoveNext() override { ThrowNoBackups("There is no backups in archive. ", "MoveNext"); }
  // Fails with kErrorNotSupported, not kErrorNoBackups, so callers that tell errors apart by code
  // see a different one here.
  void GetPageOffset(PageOffset&) override {
    Common::ThrowError(MakeStatusError(kErrorNotSupported, "GetPageOffset is not supported", 0,
                                       ERROR_LOCATION_AT("GetPageOffset", 1)));
  }
};

// Holds the session as long as the reader: the reader goes first, then the
// session.
struct ReaderLifetime {
  std::shared_ptr<ArchiveSession> session;
  std::shared_ptr<ItemsReader> reader;
  // The raw pointer is ignored because `reader` owns that object; deleting it here would destroy
  // it twice. The explicit resets release both at the last strong reference, whereas the deleter's
  // own members could live on as long as a weak_ptr does.
  void operator()(ItemsReader*) {
    reader.reset();
    session.reset();
  }
};

class DelayedArchiveSession final : public ArchiveSession {
 public:
  DelayedArchiveSession(Common::UString archiveId, Common::UString folder, int openMode,
                        std::shared_ptr<ArchiveLocation> location, std::shared_ptr<Tracer> tracer,
                        const std::shared_ptr<Logging::Writer>& parentWriter)
      : archiveId_(std::move(archiveId)),
        folder_(std::move(folder)),
        openMode_(openMode),
        location_(std::move(location)),
        tracer_(std::move(tracer)),
        log_(parentWriter->CreateChild(
            Logging::MakeMessage("DelayedArchiveSession @{}", static_cast<const void*>(this)))) {
    Logging::WriteText(*log_, 0, "Created.");
  }
  // Destruction commits nothing by itself; it just drops this object's reference to the real
  // session.
  ~DelayedArchiveSession() override { Logging::WriteText(*log_, 0, "Destroyed."); }

  // Answered from the constructor's argument, so it works before the archive is opened and still
  // works after a commit.
  Common::UString GetArchiveId() override { return archiveId_; }
  std::shared_ptr<ArchiveScheme> GetScheme(std::uint64_t sliceId) override { return GetSession()->GetScheme(sliceId); }

  std::shared_ptr<ItemsReader> CreateItemsReader(const Common::UString& path, std::uint32_t kind,
                                                 const PageOffset& offset, std::uint64_t sliceId, std::int32_t depth,
                                                 bool showDeleted, bool showChanges) override {
    Platform::MutexLock lock(mutex_);
    std::shared_ptr<ArchiveSession> session = GetSessionLocked();
    std::shared_ptr<ItemsReader> reader;
    // kNoSliceId asks for the last backup, whose id must be looked up first. The result of
    // FindLastSlice is not used: an id of 0 or kNoSliceId is what counts as no backup.
    if (sliceId == kNoSliceId) {
      SliceInfo last;
      session->FindLastSlice(last);
      if (last.id == 0 || last.id == kNoSliceId) {
        // A reader object is returned here, not null, so the caller learns of the empty archive
        // from IsValid.
        reader = std::make_shared<InvalidItemsReader>();
      } else {
        reader = session->CreateItemsReader(path, kind, offset, last.id, depth, showDeleted, showChanges);
      }
    } else {
      reader = session->CreateItemsReader(path, kind, offset, sliceId, depth, showDeleted, showChanges);
    }
    if (!reader) return nullptr;
    // Taken before the moves below: function arguments have no fixed order of evaluation, so
    // calling reader.get() among them could see an already emptied pointer.
    ItemsReader* pointer = reader.get();
    // The result has a reference count of its own, and its deleter holds the real reader and
    // session. The archive therefore stays open for the reader even after a commit or the end of
    // this object.
    return std::shared_ptr<ItemsReader>(pointer, ReaderLifetime{std::move(session), std::move(reader)});
  }

  std::shared_ptr<ItemWriter> CreateItemWriter(int inheritanceType,
                                               const std::shared_ptr<ArchiveScheme>& scheme) override {
    return GetSession()->CreateItemWriter(inheritanceType, scheme);
  }
  std::shared_ptr<ItemWriter> CreateItemWriter(int inheritanceType, const std::shared_ptr<ArchiveScheme>& scheme,
                                               std::uint64_t creationTime) override {
    return GetSession()->CreateItemWriter(inheritanceType, scheme, creationTime);
  }
  SliceList ListSlices(const SliceQuery& query) override { return GetSession()->ListSlices(query); }

  // A missing archive counts as one without backups: the failed open becomes false and a trace
  // line. Other errors pass through unchanged, including kErrorSessionClosed after a commit.
  bool FindLastSlice(SliceInfo& info) override {
    try {
      return GetSession()->FindLastSlice(info);
    } catch (const Common::Error& error) {
      if (error.Find(kErrorArchiveNotFound).IsFailure()) {
        tracer_->Trace(Common::kTraceInformation, kArchiveTraceFacility, "Unable to get last slice.");
        return false;
      }
      throw;
    }
  }
  bool FindOpenedSlice(SliceInfo& info) override { return GetSession()->FindOpenedSlice(info); }
  void RemoveSlice(std::uint32_t sliceId) override { GetSession()->RemoveSlice(sliceId); }
  Common::UString GetMeta(MetaId id) override { return GetSession()->GetMeta(id); }
  void SetMeta(MetaId id, const Common::UString& value) override { GetSession()->SetMeta(id, value); }
  bool GetEncryptionAlgorithm() override { return GetSession()->GetEncryptionAlgorithm(); }
  void SetEncryptionAlgorithm(const std::string& passwordId, const Common::UString& password) override {
    GetSession()->SetEncryptionAlgorithm(passwordId, password);
  }
  bool UseEncryptionPassword(const std::string& passwordId, const Common::UString& password) override {
    return GetSession()->UseEncryptionPassword(passwordId, password);
  }
  void SetEncryptionPassword(const std::string& passwordId, const Common::UString& password) override {
    GetSession()->SetEncryptionPassword(passwordId, password);
  }
  // Holding never opens the real session.
  HeldReads HoldReads() override {
    // After a commit session_ is empty again, so this gives an empty HeldReads where a plain
    // forwarder would throw.
    const std::shared_ptr<ArchiveSession> session = OpenedSession();
    return session ? session->HoldReads() : HeldReads();
  }
  // Nor does asking for the content's version.
  ContentVersion GetContentVersion() override {
    // While nothing is open the default version is returned, and ContentMemo keeps no value under
    // it.
    const std::shared_ptr<ArchiveSession> session = OpenedSession();
    return session ? session->GetContentVersion() : ContentVersion();
  }
  void Noop() override {
    Platform::MutexLock lock(mutex_);
    if (session_) session_->Noop();
  }
  void Commit() override {
    CommitWith([](ArchiveSession& session) { session.Commit(); });
  }
  void Commit(std::uint64_t commitTime) override {
    CommitWith([commitTime](ArchiveSession& session) { session.Commit(commitTime); });
  }

 private:
  // The real session if it is open; none, without opening it, else.
  std::shared_ptr<ArchiveSession> OpenedSession() EXCLUDES(mutex_) {
    Platform::MutexLock lock(mutex_);
    return session_;
  }
  std::shared_ptr<ArchiveSession> GetSession() EXCLUDES(mutex_) {
    Platform::MutexLock lock(mutex_);
    return GetSessionLocked();
  }
  // The closed check comes first, since session_ is empty after a commit and would otherwise be
  // opened again. Opening under the lock makes threads that arrive together share one session. If
  // Open throws, session_ stays empty and the next call tries again.
  std::shared_ptr<ArchiveSession> GetSessionLocked() REQUIRES(mutex_) {
    if (closed_) {
      Common::ThrowError(MakeStatusError(kErrorSessionClosed, "Backup session is already closed.", 0,
                                         ERROR_LOCATION_AT("GetSession", 1)));
    }
    if (!session_) {
      Logging::WriteText(*log_, 0, "Opening archive session...");
      session_ = location_->Open(archiveId_, folder_, openMode_);
    }
    return session_;
  }

  // The session is closed for good only once its commit succeeded: a failed
  // commit (a full disk, say) leaves the backup finished and the commit can
  // be tried again.
  template <typename F>
  void CommitWith(F commit) EXCLUDES(mutex_) {
    // This copy keeps the real session alive while it commits outside the lock, so a long commit
    // does not block callers that need mutex_.
    std::shared_ptr<ArchiveSession> session;
    {
      Platform::MutexLock lock(mutex_);
      // Committing again after a success does nothing and raises no error, unlike the other
      // operations on a closed session.
      if (closed_) return;
      session = session_;
    }
    // With nothing opened there is nothing to commit, and the archive is not opened for it, but
    // the session is still closed below. An exception from the commit skips the rest, leaving
    // closed_ false and session_ in place for a retry.
    if (session) commit(*session);
    Platform::MutexLock lock(mutex_);
    closed_ = true;
    if (session_ == session) session_.reset();
  }

  const Common::UString archiveId_;
  const Common::UString folder_;
  const int openMode_;
  const std::shared_ptr<ArchiveLocation> location_;
  const std::shared_ptr<Tracer> tracer_;
  const std::shared_ptr<Logging::Writer> log_;
  Platform::Mutex mutex_;
  // Empty both before the first open and after a successful commit; closed_ tells the two apart.
  std::shared_ptr<ArchiveSession> session_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace

// Returns without touching the location, so a missing archive shows up at the first operation that
// needs it, not here.
std::shared_ptr<ArchiveSession> CreateDelayedArchiveSession(const Common::UString& archiveId,
                                                            const Common::UString& folder, int openMode,
                                                            std::shared_ptr<ArchiveLocation> location,
                                                            std::shared_ptr<Tracer> tracer,
                                                            const std::shared_ptr<Logging::Writer>& parentWriter) {
  return std::make_shared<DelayedArchiveSession>(archiveId, folder, openMode, std::move(location), std::move(tracer),
                                                 parentWriter);
}

}  // namespace ArchiveServer
