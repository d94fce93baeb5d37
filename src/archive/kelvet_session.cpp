/*
 * Carries out archive operations on one engine handle that is opened on first need and shared with
 * the readers and writers made here. GetArchive opens it under the mutex and returns a shared
 * owner, and the engine calls that follow run outside that lock. Because readers and writers own
 * the handle too, its deleter does the closing and then sets the event on which the destructor
 * waits. Changes of slices or passwords are wrapped in SchemeChange, so that GetScheme does not
 * answer with a scheme parsed before them. A backup is written by calling CreateItemWriter,
 * filling the root writer it returns, and then calling Commit.
 */
#include "archive/kelvet_session.h"

#include <cstring>
#include <new>
#include <utility>

#include "archive/archive_errors.h"
#include "archive/kelvet_item_writer.h"
#include "archive/kelvet_items_reader.h"
#include "archive/scheme_storage.h"
#include "common/error.h"
#include "common/safe_assert.h"
#include "common/text_format.h"
#include "common/utf8.h"
#include "http/archive_logging_writer.h"

// A safe assertion reported under the given text.
#define SAFE_ASSERT_AS(condition, text) \
  ((condition) ? (void)0 : (void)::Common::SafeAssertFailed(text, __FILE__, __LINE__))

namespace ArchiveServer {
namespace {

// The location comes from the caller, so the error points at the place that refused the request
// and not at this helper.
[[noreturn]] void ThrowNotSupported(const std::string& text, const Common::ErrorLocation& location) {
  Common::ThrowError(MakeStatusError(kErrorNotSupported, text.c_str(), 0, location));
}

// Closes and frees the engine handle when its last owner lets go, on that
// owner's thread, then tells the session (if it still waits) that it is closed.
struct KelvetDeleter {
  // The deleter has its own shares of the log and the event, because a reader or stream can
  // outlive the session that made them.
  std::shared_ptr<Logging::Writer> log;
  std::shared_ptr<Common::Event> closed;

  // An exception must not leave a shared pointer's deleter, so a failed close is logged and
  // dropped. The handle is freed and the event set in either case; otherwise the destructor would
  // sit out its whole limit.
  void operator()(Kelvet::Remote::Archive* archive) const noexcept {
    Logging::WriteText(*log, 0, "Closing...");
    try {
      archive->Close();
    } catch (const Common::Error& error) {
      log->Write(3, Logging::MakeMessage("Failed to close. Error: {}", error.GetCode()));
    } catch (...) {
      log->Write(3, Logging::MakeMessage("Failed to close. Error: {}", 0));
    }
    delete archive;
    Logging::WriteText(*log, 0, "Closed.");
    // This comes last, so that whoever waits on the event goes on after the handle is closed and
    // freed.
    closed->Set();
  }
};

void FillSliceInfo(SliceInfo& out, const ar_slice_info& record, bool committed) {
  out.id = record.number;
  // The engine counts in milliseconds and the session in whole seconds, rounded down: 1999 becomes
  // 1. Times passed to the engine are multiplied by 1000 in turn.
  out.creationTime = record.created_ms / 1000;
  out.commitTime = record.committed_ms / 1000;
  out.userDataSize = record.user_size;
  out.compressedSize = record.stored_size;
  out.committed = committed;
}

std::uint8_t GetSliceType(int inheritanceType) {
  switch (inheritanceType) {
    case kDifferentialBackup: return AR_SLICE_DIFF;
    case kInheritanceBackup: return AR_SLICE_FULL;
    default:
      ThrowNotSupported(Common::FormatPlaceholders(std::string("Invalid inheritance type '{0}' for opened slice"),
                                                   {std::to_string(inheritanceType)}),
                        ERROR_LOCATION);
  }
}

}  // namespace

int GetMetaKeyByMetaId(MetaId id) {
  switch (id) {
    case MetaId::DeviceId: return AR_META_DEVICE_ID;
    case MetaId::ArchiveType: return AR_META_TYPE;
    case MetaId::DeviceType: return AR_META_DEVICE_TYPE;
    case MetaId::Version: return AR_META_VERSION;
    case MetaId::DisplayName: return AR_META_NAME;
  }
  // The switch has no default, which lets a compiler warn about an enumerator that was added but
  // not mapped. A value outside the enum ends up here.
  ThrowNotSupported("Unexpected meta ID", ERROR_LOCATION);
}

// Nothing is opened here. The event starts out set because there is no handle yet, so a session
// that is dropped unused does not wait in its destructor.
KelvetSession::KelvetSession(std::shared_ptr<Kelvet::Remote::Api> api, std::shared_ptr<Kelvet::IO::Directory> directory,
                             Common::UString archiveId, std::string archivePath, int openMode,
                             std::shared_ptr<ArchiveScheme> defaultScheme, std::shared_ptr<Tracer> tracer,
                             std::chrono::milliseconds closeWaitLimit)
    : api_(std::move(api)),
      directory_(std::move(directory)),
      archiveId_(std::move(archiveId)),
      archivePath_(std::move(archivePath)),
      openMode_(openMode),
      defaultScheme_(std::move(defaultScheme)),
      tracer_(std::move(tracer)),
      statistics_(std::make_shared<KelvetStatistics>()),
      closeWaitLimit_(closeWaitLimit),
      closed_(std::make_shared<Common::Event>(true, true)) {
  SAFE_ASSERT_AS(api_, "Api");
  SAFE_ASSERT_AS(directory_.get(), "Dir.get()");
  SAFE_ASSERT_AS(!archiveId_.empty(), "!ArchiveId.empty()");
  SAFE_ASSERT_AS(!archivePath_.empty(), "!ArchivePath.empty()");
}

KelvetSession::~KelvetSession() {
  bool heldElsewhere = false;
  {
    Platform::MutexLock lock(mutex_);
    SAFE_ASSERT_AS(archive_.use_count() <= 1, "Archive.use_count() <= 1");
    // The session's own pointer accounts for one owner, so a higher count means that a reader,
    // writer or stream still holds the handle. It has to be read before the reset, which empties
    // the pointer.
    heldElsewhere = archive_.use_count() > 1;
    // Without other owners this runs the deleter right here with the mutex held; that works
    // because the deleter does not take the session's mutex.
    archive_.reset();
  }
  if (heldElsewhere) {
    // The counters tell which kind of object is still out. The line is traced before the wait, so
    // it appears even when the wait then ends in time.
    tracer_->Trace(
        Common::kTraceWarning, kArchiveTraceFacility,
        "Deleting kelvet session while there are references to archive. Statistics: {ItemWriters: %d, "
        "ItemReaders: {Single: %d, Children: %d}, Streams: {Output: %d, Input: %d}, DataReaders: %d}.",
        static_cast<int>(statistics_->itemWriters.load()), static_cast<int>(statistics_->singleItemsReaders.load()),
        static_cast<int>(statistics_->childrenItemsReaders.load()), static_cast<int>(statistics_->outputStreams.load()),
        static_cast<int>(statistics_->inputStreams.load()), static_cast<int>(statistics_->dataReaders.load()));
  }
  // The engine handle closes at once when the session held its last owner.
  // Otherwise a reader or stream still holds it, possibly on this very thread:
  // wait a bounded time only, the handle closes when that owner lets go.
  if (!closed_->Wait(static_cast<unsigned>(closeWaitLimit_.count()))) {
    tracer_->Trace(Common::kTraceWarning, kArchiveTraceFacility,
                   "Archive is still referenced; its close is left to the last owner.");
  }
}

void KelvetSession::OpenArchive(int mode) { GetArchive(mode); }

std::unique_ptr<Kelvet::Remote::Archive> KelvetSession::TryOpen(int mode, int& status) {
  remote_archive* handle = remote_archive_alloc(api_->GetProcess());
  if (!handle) throw std::bad_alloc();
  auto archive = std::make_unique<Kelvet::Remote::Archive>(api_->GetReference(), handle);
  status = archive->Open(*directory_, archivePath_, mode);
  // A refusal is handed back as a status and not thrown, so that GetArchive can choose to try
  // another mode.
  if (status != 0) return nullptr;
  return archive;
}

std::shared_ptr<Kelvet::Remote::Archive> KelvetSession::GetArchive(int neededMode) {
  Platform::MutexLock lock(mutex_);
  // The needed mode counts for the call that opens the handle. Later calls get the handle that is
  // there, even if it was opened read-only after a writer was refused.
  if (archive_) return archive_;

  int status = 0;
  // The first try uses the session's mode and not the caller's, so a read that happens to come
  // first still opens a writer handle for the later writes. Holding the mutex throughout makes
  // threads that race for the first use share one handle.
  std::unique_ptr<Kelvet::Remote::Archive> opened = TryOpen(openMode_, status);
  // Settled by the first try alone; the read-only fallback below leaves it false, and GetScheme
  // then checks the data version.
  bool writer = opened != nullptr && openMode_ != AR_MODE_READONLY;
  if (!opened) {
    const bool refusedWriter = status == AR_ERR_LOCKED || status == AR_ERR_READONLY;
    const char* failure = "Failed to open archive.";
    // For example, an append session whose file is locked elsewhere gets AR_ERR_LOCKED. GetScheme
    // needs just AR_MODE_READONLY and gets a second try; SetMeta passes the append mode and gets
    // the error.
    if (refusedWriter && neededMode == AR_MODE_READONLY) {
      opened = TryOpen(AR_MODE_READONLY, status);
    } else if (refusedWriter) {
      failure = "Failed to open readonly archive for write.";
    }
    if (!opened) {
      api_->GetReference()->ThrowForItem(status, Kelvet::kMaskArchive, failure, archivePath_, ERROR_LOCATION);
      // Reached only if the error factory returns; it keeps a null handle from being used below.
      throw std::logic_error("Error factory did not throw the error.");
    }
  }

  std::shared_ptr<Logging::Writer> log = std::make_shared<Logging::TracingWriter>(tracer_)->CreateChild(
      Logging::MakeMessage("@{}", static_cast<const void*>(opened.get())));
  log->Write(0, Logging::MakeMessage("Opened with path '{}'.", archivePath_));
  // Should the owner fail to be made, it runs the deleter on the binding.
  std::shared_ptr<Kelvet::Remote::Archive> archive(opened.release(), KelvetDeleter{log, closed_});
  (void)remote_archive_encr_set_engine(archive->Get(), get_openssl_engine());
  // Cleared only after the handle has its deleter, which will set the event again. Cleared before
  // a failed open, it would leave the destructor waiting for a close that nobody performs.
  closed_->Reset();
  archive_ = archive;
  writer_ = writer;
  schemes_.clear();
  ++schemeGeneration_;
  return archive;
}

Common::UString KelvetSession::GetArchiveId() { return archiveId_; }

std::shared_ptr<ArchiveScheme> KelvetSession::GetScheme(std::uint64_t sliceId) {
  const std::shared_ptr<Kelvet::Remote::Archive> archive = GetArchive(AR_MODE_READONLY);
  // The version check and the load read one snapshot.
  const Kelvet::Remote::ReadHold hold(archive);
  bool writer = false;
  {
    Platform::MutexLock lock(mutex_);
    writer = writer_;
  }
  // Read before the load: a commit between the two makes the next call load
  // again, never keeps a scheme under a version it was not read at.
  const std::uint64_t version = writer ? 0 : archive->GetDataVersion();
  std::uint64_t generation = 0;
  {
    Platform::MutexLock lock(mutex_);
    const auto found = schemes_.find(sliceId);
    if (found != schemes_.end() && found->second.dataVersion == version) return found->second.scheme;
    generation = schemeGeneration_;
  }
  // The mutex is free during the load, because the loader is given this session and the session's
  // calls take the mutex themselves. Two threads may therefore load the same slice at once; each
  // gets a usable scheme and the later store stays.
  std::shared_ptr<ArchiveScheme> scheme = LoadSliceScheme(*this, sliceId, defaultScheme_);
  Platform::MutexLock lock(mutex_);
  // If the generation was 4 at the lookup and a password change has since raised it, the caller
  // still gets this scheme, but it is not kept for others.
  if (generation == schemeGeneration_ && archive_ == archive) schemes_[sliceId] = KeptScheme{version, scheme};
  return scheme;
}

void KelvetSession::ForgetSchemes() {
  Platform::MutexLock lock(mutex_);
  schemes_.clear();
  // Clearing the map does not reach a load that is under way; the new number is what stops that
  // load from storing its result afterwards.
  ++schemeGeneration_;
}

// Forgetting beforehand drops what was read in the old state, and forgetting again in the
// destructor covers a load that began during the change. One change therefore raises the
// generation by two.
KelvetSession::SchemeChange::SchemeChange(KelvetSession& session) : session_(session) { session_.ForgetSchemes(); }

KelvetSession::SchemeChange::~SchemeChange() { session_.ForgetSchemes(); }

std::shared_ptr<ItemsReader> KelvetSession::CreateItemsReader(const Common::UString& path, std::uint32_t kind,
                                                              const PageOffset& offset, std::uint64_t sliceId,
                                                              std::int32_t /*depth*/, bool showDeleted,
                                                              bool showChanges) {
  // The kind is checked before GetArchive, so an unknown one does not cause the handle to be
  // opened.
  if (kind != kItemsReaderSingle && kind != kItemsReaderChildren && kind != kItemsReaderChildrenKind0) {
    SAFE_ASSERT(false);
    return nullptr;
  }
  return CreateKelvetItemsReader(GetArchive(AR_MODE_READONLY), kind, path, offset, sliceId, showDeleted, showChanges,
                                 statistics_);
}

std::shared_ptr<ItemWriter> KelvetSession::CreateItemWriter(int inheritanceType,
                                                            const std::shared_ptr<ArchiveScheme>& scheme) {
  return CreateItemWriter(inheritanceType, scheme, 0);
}

std::shared_ptr<ItemWriter> KelvetSession::CreateItemWriter(int inheritanceType,
                                                            const std::shared_ptr<ArchiveScheme>& scheme,
                                                            std::uint64_t creationTime) {
  std::shared_ptr<Kelvet::Remote::Archive> archive = GetArchive(openMode_);
  // A new slice changes the view of every slice number from its own up, and
  // an abandoned one may be removed first.
  const SchemeChange change(*this);
  // An invalid type throws here, before an abandoned slice is removed or a new one created.
  const std::uint8_t sliceType = GetSliceType(inheritanceType);
  SliceInfo last;
  FindLastSlice(last);
  if (inheritanceType == kInheritanceBackup) {
    SliceInfo opened;
    if (FindOpenedSlice(opened) && opened.id != kNoSliceId) {
      // FindLastSlice reports an uncommitted slice as the last one if it is differential. With
      // slice 5 committed and 6 an open full backup, last is 5 and opened is 6, so 6 is removed.
      // With 6 differential both are 6, and it is kept unless this handle is still writing a
      // slice.
      if (opened.id == last.id && archive->GetCurrentSliceType() == 0) {
        // A differential backup finished by a commit that was cut short: it
        // is whole, and is committed with the new backup.
      } else {
        // A backup abandoned while it was written, full or differential, is
        // removed uncommitted: kept, it would show as a committed backup
        // holding part of what the client sent. Committing it first would
        // make it visible should the removal fail.
        archive->RemoveSlice(static_cast<std::uint32_t>(opened.id));
        // FindLastSlice leaves its argument alone when there is no slice, so without this reset
        // the number of the removed slice could be passed to the new writer.
        last = SliceInfo();
        FindLastSlice(last);
      }
    }
  }
  archive->CreateSliceEx(sliceType, 0, creationTime * 1000);
  auto root = std::make_shared<KelvetItemWriter>(archive, nullptr, Common::UString(), last.id, tracer_, statistics_);
  if (scheme) WriteSchemeVersionItem(*root, *scheme);
  return root;
}

bool KelvetSession::FindLastSlice(SliceInfo& info) {
  std::shared_ptr<Kelvet::Remote::Archive> archive = GetArchive(AR_MODE_READONLY);
  ar_slice_info record;
  std::memset(&record, 0, sizeof(record));
  // With no slice in the archive the caller's info stays untouched, so it should be initialised
  // beforehand.
  if (!archive->FindLastSlice(record, false)) return false;
  if (record.committed != 0) {
    FillSliceInfo(info, record, true);
    return true;
  }
  if (record.type == AR_SLICE_DIFF) {
    FillSliceInfo(info, record, false);
    return true;
  }
  // An inheritance backup still being written: the last committed slice
  // stands for the last backup.
  archive->FindLastSlice(record, true);
  FillSliceInfo(info, record, record.committed != 0);
  return true;
}

bool KelvetSession::FindOpenedSlice(SliceInfo& info) {
  std::shared_ptr<Kelvet::Remote::Archive> archive = GetArchive(AR_MODE_READONLY);
  ar_slice_info record;
  std::memset(&record, 0, sizeof(record));
  if (!archive->FindLastSlice(record, false)) return false;
  // Just the newest slice is examined: once that one is committed, the answer is that none is
  // open.
  if (record.committed != 0) return false;
  FillSliceInfo(info, record, false);
  return true;
}

SliceList KelvetSession::ListSlices(const SliceQuery& query) {
  SliceList answer;
  std::shared_ptr<Kelvet::Remote::Archive> archive = GetArchive(AR_MODE_READONLY);
  SliceInfo opened;
  FindOpenedSlice(opened);
  std::uint32_t start = static_cast<std::uint32_t>(query.start);
  // Going down, a start of 0 means from the newest slice, so it is replaced by the highest 32-bit
  // number.
  if (start == 0 && query.descending) start = 0xFFFFFFFFu;
  auto iterator = Kelvet::Remote::SliceIterator::Start(*archive, start, query.descending);
  std::uint32_t remaining = query.limit;
  for (; iterator->HasCurrent(); iterator->MoveNext()) {
    const ar_slice_info& current = iterator->Current();
    // An inheritance backup being written is not listed; a differential one is.
    if (current.number == opened.id && current.type != AR_SLICE_DIFF) continue;
    if (query.limit != 0) {
      if (remaining == 0) {
        // A limit of 0 lists everything. With a limit of 2 and slices 1, 2 and 3 going up, 1 and 2
        // are listed and next is 3; with just two slices the loop ends and next is not set. A
        // skipped open backup does not use up the limit.
        answer.next = current.number;
        break;
      }
      --remaining;
    }
    SliceInfo info;
    FillSliceInfo(info, current, current.committed != 0);
    answer.items.push_back(info);
  }
  return answer;
}

void KelvetSession::RemoveSlice(std::uint32_t sliceId) {
  // SchemeChange holds no lock between its two ends, so GetArchive can take the mutex while it is
  // in place.
  const SchemeChange change(*this);
  GetArchive(0)->RemoveSlice(sliceId);
}

Common::UString KelvetSession::GetMeta(MetaId id) {
  const int key = GetMetaKeyByMetaId(id);
  const char* value = GetArchive(AR_MODE_READONLY)->GetMeta(key);
  // A key that was not set and one set to an empty text give the same answer.
  if (!value || !*value) return Common::UString();
  return Common::ConvertFromUtf8(value);
}

void KelvetSession::SetMeta(MetaId id, const Common::UString& value) {
  // The id is translated first, so an unknown one throws before an archive is opened for it.
  const int key = GetMetaKeyByMetaId(id);
  const std::string text = Common::ConvertToUtf8(value);
  GetArchive(openMode_)->SetMeta(key, text.c_str());
}

bool KelvetSession::GetEncryptionAlgorithm() { return archive_encr_get_alg(GetArchive(AR_MODE_READONLY)->Get()) != 0; }

void KelvetSession::SetEncryptionAlgorithm(const std::string& passwordId, const Common::UString& password) {
  std::shared_ptr<Kelvet::Remote::Archive> archive = GetArchive(openMode_);
  const SchemeChange change(*this);
  archive->SetEncryptionAlgorithm(AR_ENCR_AES256_GCM);
  archive->SetEncryptionPassword(passwordId, Common::ConvertToUtf8(password));
}

bool KelvetSession::UseEncryptionPassword(const std::string& passwordId, const Common::UString& password) {
  std::shared_ptr<Kelvet::Remote::Archive> archive = GetArchive(AR_MODE_READONLY);
  // A locked archive's answer for a scheme is no answer once it is unlocked.
  const SchemeChange change(*this);
  try {
    return archive->UseEncryptionPassword(passwordId, Common::ConvertToUtf8(password));
  } catch (const Common::Error& error) {
    // An unknown password id is a wrong password as well.
    if (GetErrorStatus(error) == AR_ERR_NOT_FOUND) return false;
    // Other engine errors go on to the caller, so that a failed operation is not mistaken for a
    // wrong password.
    throw;
  }
}

void KelvetSession::SetEncryptionPassword(const std::string& passwordId, const Common::UString& password) {
  std::shared_ptr<Kelvet::Remote::Archive> archive = GetArchive(openMode_);
  const SchemeChange change(*this);
  archive->SetEncryptionPassword(passwordId, Common::ConvertToUtf8(password));
}

HeldReads KelvetSession::HoldReads() {
  std::shared_ptr<Kelvet::Remote::Archive> archive;
  {
    Platform::MutexLock lock(mutex_);
    // The owner is copied under the mutex and the hold made after it is released, so other calls
    // are not kept waiting by the engine.
    archive = archive_;
  }
  if (!archive) return {};
  return HeldReads(std::make_shared<Kelvet::Remote::ReadHold>(std::move(archive)));
}

ContentVersion KelvetSession::GetContentVersion() {
  std::shared_ptr<Kelvet::Remote::Archive> archive;
  std::uint64_t generation = 0;
  {
    Platform::MutexLock lock(mutex_);
    if (!archive_) return {};
    archive = archive_;
    // Taken under the same lock as the handle, so that the two belong together.
    generation = schemeGeneration_;
  }
  try {
    const auto [data, changes] = archive->GetContentVersion();
    // The generation is part of the version so that this session's own changes, such as unlocking
    // with a password, show up even if the engine's two numbers stay the same.
    return {true, data, changes, generation};
  } catch (const Common::Error&) {
    // An engine error is answered as an unknown version and does not reach the caller.
    return {};
  }
}

void KelvetSession::Noop() {}

void KelvetSession::Commit() { Commit(0); }

void KelvetSession::Commit(std::uint64_t commitTime) {
  std::shared_ptr<Kelvet::Remote::Archive> archive = GetArchive(openMode_);
  const SchemeChange change(*this);
  // A slice finished by an earlier, failed commit is only committed now.
  if (archive->GetCurrentSliceType() != 0) archive->FinishCurrentSlice(commitTime * 1000);
  // If this fails after the slice was finished, a repeated call finds no current slice and goes
  // straight to the commit. A differential slice left in that state is the one CreateItemWriter
  // keeps when the next full backup begins.
  archive->Commit();
}

}  // namespace ArchiveServer
