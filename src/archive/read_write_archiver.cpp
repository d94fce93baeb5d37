/*
 * Carries out item changes through the backup policy, which is given the root item writer, while
 * the base class forwards reads to the session. The root writer is created when first needed and
 * kept until Close, which lets go of it and commits if asked. Beside it the archiver keeps a
 * record of the written ranges of each stream, filled by NoteWrittenRange and cut back when a
 * stream is resized or an item or stream is deleted. One mutex guards the root writer, the flags
 * and the record.
 */
#include "archive/read_write_archiver.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "archive/archive_errors.h"
#include "archive/session_read_forwarder.h"
#include "common/safe_assert.h"
#include "platform/thread_safety.h"

namespace ArchiveServer {
namespace {

// The written ranges are kept by item path and stream id, and looked up by a
// view of the path: a lookup copies no path.
struct StreamKeyView {
  std::u16string_view path;
  std::uint8_t id;
};

// The stored key owns its path. Its conversion to the view lets one hash and one comparison serve
// both stored keys and lookups; the view is valid only while the key lives.
struct StreamKey {
  Common::UString path;
  std::uint8_t id;
  operator StreamKeyView() const { return {path, id}; }
};

struct StreamKeyHash {
  using is_transparent = void;
  // Uses the same two fields as StreamKeyEqual, so equal keys hash alike. For a path with hash h,
  // the streams 0 and 1 give 31h and 31h + 1.
  std::size_t operator()(StreamKeyView key) const { return std::hash<std::u16string_view>()(key.path) * 31 + key.id; }
};

struct StreamKeyEqual {
  using is_transparent = void;
  // The id goes first: one byte tells the streams of an item apart without reading the path.
  bool operator()(StreamKeyView a, StreamKeyView b) const { return a.id == b.id && a.path == b.path; }
};

class ReadWriteArchiverImpl final : public SessionReadForwarder<ReadWriteArchiver>,
                                    public std::enable_shared_from_this<ReadWriteArchiverImpl> {
 public:
  ReadWriteArchiverImpl(std::shared_ptr<ArchiveSession> session, std::unique_ptr<BackupActions> policy,
                        std::shared_ptr<ArchiveScheme> scheme, std::shared_ptr<Tracer> tracer)
      : SessionReadForwarder(std::move(session)),
        scheme_(std::move(scheme)),
        policy_(std::move(policy)),
        tracer_(std::move(tracer)) {
    // Tests the member, because the parameter has been moved from by now.
    if (!session_) Common::SafeAssertFailed("Session", __FILE__, __LINE__);
    Trace("ReadWriteArchiverImpl ctor.");
  }
  ~ReadWriteArchiverImpl() override { Trace("ReadWriteArchiverImpl dtor entered."); }

  void SetMeta(MetaId id, const Common::UString& value) override { session_->SetMeta(id, value); }
  void SetEncryptionAlgorithm(const std::string& passwordId, const Common::UString& password) override {
    session_->SetEncryptionAlgorithm(passwordId, password);
  }
  std::shared_ptr<ArchiveScheme> GetBackupScheme() override { return scheme_; }

  void Put(const Common::UString& path, const std::shared_ptr<DataReader>& reader, bool complete) override {
    Run(true, [&](const std::shared_ptr<ItemWriter>& root) { policy_->Put(root, path, reader, complete); });
  }
  void HardLink(const Common::UString& path, std::unique_ptr<LinkList> links, bool flag) override {
    // The links can be moved out inside the operation because Run calls it exactly once.
    Run(true, [&](const std::shared_ptr<ItemWriter>& root) { policy_->HardLink(root, path, std::move(links), flag); });
  }
  void SetStreamSize(const Common::UString& path, std::uint8_t id, std::uint64_t size) override {
    // The policy goes first: when it throws, the record stays as it was. Run has released the
    // mutex on return, so it can be taken again below. A stream without a record gets none here.
    Run(true, [&](const std::shared_ptr<ItemWriter>& root) { policy_->SetStreamSize(root, path, id, size); });
    Platform::MutexLock lock(mutex_);
    const auto found = written_.find(StreamKeyView{path, id});
    if (found != written_.end()) ClipCoveredRanges(found->second, size);
  }
  void Update(const Common::UString& path, const std::shared_ptr<DataReader>& reader, bool complete) override {
    Run(true, [&](const std::shared_ptr<ItemWriter>& root) { policy_->Update(root, path, reader, complete); });
  }
  void Delete(const Common::UString& path) override {
    Run(true, [&](const std::shared_ptr<ItemWriter>& root) { policy_->Delete(root, path); });
    Platform::MutexLock lock(mutex_);
    // The item and the items below it.
    std::erase_if(written_, [&](const auto& entry) {
      // Deleting a/b drops the records of a/b and a/b/c but keeps a/bc: it has the same beginning,
      // but a c where the slash would have to be.
      const Common::UString& written = entry.first.path;
      return written.compare(0, path.size(), path) == 0 &&
             (written.size() == path.size() || written[path.size()] == u'/');
    });
  }
  void DeleteStream(const Common::UString& path, const std::shared_ptr<DataReader>& reader) override {
    // Passes false: removing streams alone does not make IsModified answer true.
    Run(false, [&](const std::shared_ptr<ItemWriter>& root) { policy_->DeleteStream(root, path, reader); });
    Platform::MutexLock lock(mutex_);
    for (std::uint8_t id : reader->GetStreamIds()) {
      const auto found = written_.find(StreamKeyView{path, id});
      if (found != written_.end()) written_.erase(found);
    }
  }
  void NoteWrittenRange(const Common::UString& path, std::uint8_t id, const StreamRange& range) override {
    Platform::MutexLock lock(mutex_);
    auto found = written_.find(StreamKeyView{path, id});
    // The path is copied only here, when a stream is noted for the first time; later notes find
    // the entry through the view.
    if (found == written_.end()) found = written_.emplace(StreamKey{path, id}, StreamRanges()).first;
    AddCoveredRange(found->second, range);
  }
  // No value means that nothing is recorded for the stream. The ranges are copied under the lock,
  // so the caller can read them while other threads go on noting.
  std::optional<StreamRanges> GetWrittenRanges(const Common::UString& path, std::uint8_t id) override {
    Platform::MutexLock lock(mutex_);
    const auto found = written_.find(StreamKeyView{path, id});
    if (found == written_.end()) return std::nullopt;
    return found->second;
  }
  void Link(const Common::UString& path, std::uint64_t sliceId) override {
    Run(true, [&](const std::shared_ptr<ItemWriter>& root) { policy_->Link(root, path, sliceId); });
  }

  bool FindOpenedSlice(SliceInfo& info) override {
    Platform::MutexLock lock(mutex_);
    // The root writer is created before the session is asked, even if nothing was written yet.
    // This does not count as a modification.
    EnsureBackupStarted();
    return session_->FindOpenedSlice(info);
  }
  bool IsModified() override {
    Platform::MutexLock lock(mutex_);
    return modified_;
  }
  void Close(bool withCommit) override {
    Platform::MutexLock lock(mutex_);
    tracer_->Trace(Common::kTraceInformation, kArchiveTraceFacility,
                   "ReadWriteArchiverImpl::Close called withCommit=%d.", withCommit ? 1 : 0);
    // Run holds the mutex for a whole operation, so none is under way here, and the archiver's
    // hold on the root writer ends before the commit.
    root_.reset();
    if (withCommit) session_->Commit();
  }

 private:
  void Trace(const char* text) { tracer_->Trace(Common::kTraceInformation, kArchiveTraceFacility, "%s", text); }

  // Runs one operation at a time on the root writer. The mutex stays held until the operation
  // returns, so an operation must not call back into a method here that takes it.
  template <typename F>
  void Run(bool modifies, F operation) EXCLUDES(mutex_) {
    Platform::MutexLock lock(mutex_);
    EnsureBackupStarted();
    // Set before the operation, so one that fails halfway still counts as a modification, while a
    // failure to start the backup does not.
    if (modifies) modified_ = true;
    std::shared_ptr<ItemWriter> root = root_;
    operation(root);
  }

  void EnsureBackupStarted() REQUIRES(mutex_) {
    if (root_) return;
    Trace("ReadWriteArchiverImpl::EnsureBackupStarted entered.");
    if (terminated_) {
      Common::ThrowError(MakeStatusError(0x2A00023, "Archive session is already terminated.", 0,
                                         ERROR_LOCATION_AT("EnsureBackupStarted", 1)));
    }
    // When this throws, root_ stays null and the next call tries again.
    root_ = session_->CreateItemWriter(policy_->GetInheritanceType(), scheme_);
    Trace("ReadWriteArchiverImpl::EnsureBackupStarted exited.");
  }

  const std::shared_ptr<ArchiveScheme> scheme_;
  Platform::Mutex mutex_;
  std::shared_ptr<ItemWriter> root_ GUARDED_BY(mutex_);
  const std::unique_ptr<BackupActions> policy_;
  const std::shared_ptr<Tracer> tracer_;
  bool terminated_ GUARDED_BY(mutex_) = false;
  bool modified_ GUARDED_BY(mutex_) = false;
  // Put and Update add nothing here: whoever writes must report the range through
  // NoteWrittenRange.
  std::unordered_map<StreamKey, StreamRanges, StreamKeyHash, StreamKeyEqual> written_ GUARDED_BY(mutex_);
};

}  // namespace

std::shared_ptr<ReadWriteArchiver> CreateReadWriteArchiver(std::shared_ptr<ArchiveSession> session,
                                                           std::unique_ptr<BackupActions> policy,
                                                           std::shared_ptr<ArchiveScheme> scheme,
                                                           std::shared_ptr<Tracer> tracer) {
  return std::make_shared<ReadWriteArchiverImpl>(std::move(session), std::move(policy), std::move(scheme),
                                                 std::move(tracer));
}

}  // namespace ArchiveServer
