/*
 * Produces a ZIP archive piece by piece while it is being read. Read drives a state machine: an
 * entry passes through local header, data and descriptor, then the next blob is taken from the
 * iterator, and the central directory closes the archive. The steps leave their bytes in pending_;
 * Read hands these to the caller and counts them in bytesEmitted_, from which the header offsets
 * are taken. An exception inside these steps ends the stream for good.
 */
#include "download/multi_item_zip_stream.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "archive/archive_errors.h"
#include "archive/read_archiver.h"
#include "common/safe_assert.h"
#include "download/blob_iterator.h"
#include "download/naming_rule.h"
#include "download/path_naming_rules.h"
#include "http/archive_tracer.h"

namespace ArchiveServer {

CombinedBuffer::CombinedBuffer(std::uint64_t capacity)
    : capacity_(capacity), data_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity)) {}

// Copies what fits and returns the count, so the caller can go on from there next time. With
// capacity 10, 7 bytes filled and a source of 8 bytes at position 2, it copies min(3, 6) = 3.
// Returns 0 when the buffer is full or the source is used up.
std::uint64_t CombinedBuffer::Append(AppBackup::Buffer& source, std::uint64_t position) {
  const std::uint64_t size = source.GetDataSize();
  if (position >= size || filled_ >= capacity_) return 0;
  const std::uint64_t count = std::min(capacity_ - filled_, size - position);
  std::memcpy(data_.get() + filled_, source.GetData() + position, count);
  filled_ += count;
  return count;
}

// The other two constructors delegate to this one and then set the iterator. Null prefixes become
// an empty list here, because StartNextEntry dereferences the pointer unchecked.
MultiItemZipStream::MultiItemZipStream(std::shared_ptr<ReadArchiver> archiver, std::uint64_t slice, bool showDeleted,
                                       std::shared_ptr<const ExcludedPrefixes> excludedPrefixes,
                                       std::shared_ptr<Tracer> tracer, std::function<void()> prolong)
    : archiver_(std::move(archiver)),
      slice_(slice),
      showDeleted_(showDeleted),
      excludedPrefixes_(excludedPrefixes ? std::move(excludedPrefixes) : std::make_shared<const ExcludedPrefixes>()),
      tracer_(std::move(tracer)),
      prolong_(std::move(prolong)) {
  if (tracer_)
    tracer_->Trace(Common::kTraceInformation, kArchiveTraceFacility, "MultiItemZipStream @%p: constructed", this);
}

MultiItemZipStream::MultiItemZipStream(std::shared_ptr<ReadArchiver> archiver,
                                       std::shared_ptr<const std::vector<std::string>> itemPaths, bool showDeleted,
                                       std::shared_ptr<Http::InTaskScheduler> scheduler, std::uint64_t slice,
                                       std::shared_ptr<const ExcludedPrefixes> excludedPrefixes,
                                       std::shared_ptr<DownloadBlobCursor> cursor, std::shared_ptr<Tracer> tracer,
                                       std::function<void()> prolong)
    : MultiItemZipStream(std::move(archiver), slice, showDeleted, std::move(excludedPrefixes), std::move(tracer),
                         std::move(prolong)) {
  scheduler_ = std::move(scheduler);
  itemPaths_ = std::move(itemPaths);
  BlobIteratorContext context{archiver_->GetScheme(slice_), archiver_, slice_, showDeleted_};
  iterator_ = CreateItemsListBlobIterator(std::move(context), itemPaths_, std::move(cursor), tracer_);
  prolong_();
}

MultiItemZipStream::MultiItemZipStream(std::unique_ptr<BlobIterator> iterator, std::shared_ptr<ReadArchiver> archiver,
                                       std::uint64_t slice, bool showDeleted,
                                       std::shared_ptr<const ExcludedPrefixes> excludedPrefixes,
                                       std::shared_ptr<Tracer> tracer, std::function<void()> prolong)
    : MultiItemZipStream(std::move(archiver), slice, showDeleted, std::move(excludedPrefixes), std::move(tracer),
                         std::move(prolong)) {
  iterator_ = std::move(iterator);
  prolong_();
}

MultiItemZipStream::~MultiItemZipStream() {
  if (tracer_)
    tracer_->Trace(Common::kTraceInformation, kArchiveTraceFacility, "MultiItemZipStream @%p: destroyed", this);
}

std::unique_ptr<AppBackup::Buffer> MultiItemZipStream::Read(std::uint64_t size) {
  prolong_();
  // An empty buffer, not null, since null is the answer of an aborted stream.
  if (size == 0) return std::make_unique<CombinedBuffer>(0);
  // The archive reads of one piece (items, naming rules, stream bytes) share
  // one snapshot: a piece waits for nothing, so a commit of the archive waits
  // for one piece at most.
  const HeldReads heldReads = archiver_->HoldReads();
  try {
    // Entry data that starts this read goes out in the buffer the blob
    // stream read it into.
    if (!pending_ && state_ == State::kEntryData) {
      ReadEntryData(size);
      // A blob stream's buffer larger than the size asked for is not handed out whole; it stays in
      // pending_ and the loop below copies it out over several reads.
      if (pending_ && pending_->GetDataSize() <= size) {
        bytesEmitted_ += pending_->GetDataSize();
        return std::move(pending_);
      }
    }
    auto buffer = std::make_unique<CombinedBuffer>(size);
    for (;;) {
      if (pending_) {
        const std::uint64_t count = buffer->Append(*pending_, pendingPosition_);
        bytesEmitted_ += count;
        pendingPosition_ += count;
        if (pendingPosition_ >= pending_->GetDataSize()) {
          pending_.reset();
          pendingPosition_ = 0;
        }
      }
      // Room left at this point means pending_ has been used up, so the step below can refill it
      // without losing bytes.
      if (buffer->GetRoom() == 0) return buffer;
      switch (state_) {
        case State::kNextBlob: StartNextEntry(); break;
        case State::kEntryData:
          // Data declared longer than the rest of this read starts the next
          // one instead, which hands it out without a copy and reads its
          // stream from the start of a chunk on.
          if (!pending_ && buffer->GetDataSize() > 0 && DeclaredRest() >= buffer->GetRoom()) return buffer;
          ReadEntryData(buffer->GetRoom());
          break;
        case State::kDescriptor: FinishEntry(); break;
        case State::kCentralDirectory: WriteEnd(); break;
        // The buffer may still carry the last bytes of the archive; later reads come back here
        // with an empty one, which marks the regular end.
        case State::kFinished: return buffer;
        case State::kAborted: return nullptr;
      }
    }
  } catch (const Common::Error&) {
    // Keeps a later Read from going on in the middle of an entry: it gets null instead.
    state_ = State::kAborted;
    throw;
  } catch (const std::exception& exception) {
    // A library's own exception (JSON access, allocation) ends the stream the
    // same way as an error of the system.
    state_ = State::kAborted;
    throw Common::Error(kErrorGeneric, exception.what(), ERROR_LOCATION);
  }
}

// Until FinishEntry runs, the record holds the declared size. With 100 bytes declared and 30 read,
// 70 are left; a stream that delivers more than it declared leaves 0 instead of wrapping around.
std::uint64_t MultiItemZipStream::DeclaredRest() const {
  const std::uint64_t declared = currentRecord_->GetFileDataSize();
  return declared > entryBytes_ ? declared - entryBytes_ : 0;
}

void MultiItemZipStream::StartNextEntry() {
  DownloadBlob blob;
  if (!iterator_ || !iterator_->GetNextBlob(blob)) {
    currentStream_.reset();
    state_ = State::kCentralDirectory;
    return;
  }
  currentStream_ = std::move(blob.stream);
  // The state stays kNextBlob, so the loop in Read goes straight on to the next blob.
  if (!currentStream_) {
    if (tracer_) {
      tracer_->Trace(Common::kTraceInformation, kArchiveTraceFacility,
                     "MultiItemZipStream @%p: no stream for '%s', no entry", this, blob.zipPath.c_str());
    }
    return;
  }
  NamingRuleObject noRules;
  std::string name =
      ApplyPathNamingRules(*archiver_, slice_, showDeleted_, blob.namingRules ? *blob.namingRules : noRules,
                           blob.zipPath, *excludedPrefixes_);
  if (blob.isFolder) name += "/";
  ++entryCount_;
  // The declared size stands until the entry ends; FinishEntry replaces it
  // by the count of bytes actually delivered.
  currentRecord_ = &directory_.Append(std::move(name), currentStream_->GetSize(), bytesEmitted_);
  entryBytes_ = 0;
  currentRecord_->WriteLocalHeader(pending_);
  pendingPosition_ = 0;
  state_ = State::kEntryData;
}

void MultiItemZipStream::ReadEntryData(std::uint64_t room) {
  std::unique_ptr<AppBackup::Buffer> piece = currentStream_->Read(room);
  const std::uint64_t size = piece ? piece->GetDataSize() : 0;
  // A null or empty piece ends the entry, so an entry without any data goes directly from its
  // header to its descriptor.
  if (size == 0) {
    state_ = State::kDescriptor;
    return;
  }
  // The checksum has to cover the piece before it is handed out, because Read may give the buffer
  // away without a copy.
  currentRecord_->UpdateCrc(piece->GetData(), size);
  entryBytes_ += size;
  pending_ = std::move(piece);
  pendingPosition_ = 0;
}

void MultiItemZipStream::FinishEntry() {
  // The size must be set before the descriptor is written. The local header has already been
  // handed over by then, so the descriptor is what follows the data with the final values.
  currentRecord_->SetFileDataSize(entryBytes_);
  currentRecord_->WriteDataDescriptor(pending_);
  pendingPosition_ = 0;
  currentStream_.reset();
  state_ = State::kNextBlob;
}

void MultiItemZipStream::WriteEnd() {
  directory_.Precompute();
  // The offset computed from the records must match the bytes really handed out. The two can be
  // compared here because nothing is left in pending_.
  SAFE_ASSERT(directory_.GetCentralDirectoryOffset() == bytesEmitted_);
  directory_.WriteEnd(pending_);
  pendingPosition_ = 0;
  // Set while the closing bytes still wait in pending_; Read empties that before it looks at the
  // state, so they are not lost.
  state_ = State::kFinished;
}

}  // namespace ArchiveServer
