/*
 * Stores a tree of backup items in the open slice of an archive. Each writer knows its full path;
 * adding a child extends that path by one name and yields a writer that shares the archive, tracer
 * and statistics. Stream data passes through an output stream that spreads consecutive buffers
 * over the byte ranges it was given. References and hard links work on keys alone, without a child
 * writer. Completion belongs at the end of an item's writing, and a later backup can refer only to
 * items that were completed.
 */
#include "archive/kelvet_item_writer.h"

#include <json/json.h>

#include <algorithm>

#include "archive/archive_errors.h"
#include "archive/item_key.h"
#include "common/safe_assert.h"
#include "http/json_text.h"

namespace ArchiveServer {

namespace {

// Holds the archive and the item as well as the stream, so it stays usable after the writer that
// made it is gone.
class ItemOutputStream final : public OutputStream {
 public:
  ItemOutputStream(std::shared_ptr<Kelvet::Remote::Archive> archive, std::shared_ptr<Kelvet::Remote::Item> item,
                   std::shared_ptr<Kelvet::Remote::ItemStream> stream, StreamRanges ranges,
                   std::shared_ptr<KelvetStatistics> statistics)
      : archive_(std::move(archive)),
        item_(std::move(item)),
        stream_(std::move(stream)),
        cursor_(std::move(ranges)),
        statistics_(std::move(statistics)),
        count_(statistics_ ? &statistics_->outputStreams : nullptr) {
    SAFE_ASSERT(archive_);
    SAFE_ASSERT(item_);
  }

  // Splits the buffer wherever a range ends. With the ranges {0, 10} and {100, 10}, a buffer of 15
  // bytes goes out as 10 bytes at 0 and 5 at 100, and the next buffer continues at 105. An empty
  // buffer writes nothing and cannot fail here.
  void Write(AppBackup::Buffer& buffer) override {
    std::uint64_t remaining = buffer.GetDataSize();
    const std::uint8_t* data = buffer.GetData();
    while (remaining != 0) {
      const std::uint64_t room = cursor_.Room();
      // No room while data remains means the ranges are used up. Pieces written before stay in the
      // stream: 25 bytes into the ranges above store 20, then throw. The status is 0 because no
      // engine call failed.
      if (room == 0) {
        Common::ThrowError(
            MakeStatusError(kErrorWriteOutOfRange, "Write buffer is out of range of blob stream", 0, ERROR_LOCATION));
      }
      const std::uint64_t chunk = std::min(remaining, room);
      stream_->Write(cursor_.Position(), data, chunk);
      cursor_.Consume(chunk);
      data += chunk;
      remaining -= chunk;
    }
  }

  void Close() override {}

 private:
  std::shared_ptr<Kelvet::Remote::Archive> archive_;
  std::shared_ptr<Kelvet::Remote::Item> item_;
  std::shared_ptr<Kelvet::Remote::ItemStream> stream_;
  StreamRangeCursor cursor_;
  // Must stay declared before count_, which is initialised with the address of a counter inside
  // it.
  std::shared_ptr<KelvetStatistics> statistics_;
  StatisticsCount count_;
};

}  // namespace

std::string FormatPropertiesText(const Json::Value& properties) { return Http::WriteCompactJson(properties); }

KelvetItemWriter::KelvetItemWriter(std::shared_ptr<Kelvet::Remote::Archive> archive,
                                   std::shared_ptr<Kelvet::Remote::Item> item, Common::UString path,
                                   std::uint64_t lastSliceId, std::shared_ptr<Tracer> tracer,
                                   std::shared_ptr<KelvetStatistics> statistics)
    : archive_(std::move(archive)),
      item_(std::move(item)),
      path_(std::move(path)),
      lastSliceId_(lastSliceId),
      tracer_(std::move(tracer)),
      statistics_(std::move(statistics)),
      count_(statistics_ ? &statistics_->itemWriters : nullptr) {
  SAFE_ASSERT(archive_);
  // A writer with a path must have an item; only the empty path may come without one.
  if (!(!path_.size() || item_)) Common::SafeAssertFailed("!path.size() || Item", __FILE__, __LINE__);
}

KelvetItemWriter::~KelvetItemWriter() = default;

// The root's children get the bare name, without a leading slash: "photos" under the root, then
// "photos/P1" below it.
Common::UString KelvetItemWriter::ChildPath(const Common::UString& name) const {
  return path_.empty() ? name : path_ + u"/" + name;
}

// The throw after the assertion keeps a null item from being dereferenced should the assertion
// return.
Kelvet::Remote::Item& KelvetItemWriter::RequireItem() const {
  if (!item_) {
    Common::SafeAssertFailed("Item", __FILE__, __LINE__);
    Common::ThrowError(Common::Error(kErrorGeneric, "The root item writer has no item.", ERROR_LOCATION));
  }
  return *item_;
}

void KelvetItemWriter::WriteProperties(const Json::Value& properties) {
  Kelvet::Remote::Item& item = RequireItem();
  const std::string text = FormatPropertiesText(properties);
  auto stream = item.GetWriteStream(kPropertiesStreamId);
  stream->Write(0, text.data(), text.size());
  // Cuts off what a longer earlier text would leave: 8 bytes written over 20 would otherwise keep
  // 12 old ones behind the new JSON and spoil its parsing.
  stream->SetSize(text.size());
}

std::unique_ptr<OutputStream> KelvetItemWriter::GetWriteStream(std::uint8_t id, const StreamRanges& ranges) {
  Kelvet::Remote::Item& item = RequireItem();
  auto stream = item.GetWriteStream(id);
  return std::make_unique<ItemOutputStream>(archive_, item_, std::move(stream), ranges, statistics_);
}

std::unique_ptr<ItemWriter> KelvetItemWriter::AddItem(const Common::UString& name) {
  Common::UString path = ChildPath(name);
  // The key is made before path is moved into the child writer.
  auto item = archive_->AddItem(ToItemKey(path), 0);
  return std::make_unique<KelvetItemWriter>(archive_, std::move(item), std::move(path), lastSliceId_, tracer_,
                                            statistics_);
}

// Takes a full path, not a name below this writer. The item must exist and be complete in the last
// slice before the engine is asked for the reference.
void KelvetItemWriter::AddChildReference(const Common::UString& path, std::uint64_t sliceId) {
  if (archive_->GetCurrentSliceType() != AR_SLICE_FULL) {
    Common::SafeAssertFailed("Archive->GetCurrentSliceInfo().GetType() == AR_SLICE_FULL", __FILE__, __LINE__);
  }
  const std::string key = ToItemKey(path);
  // With a last slice of 4, the caller may pass 4 or kLastSliceId; 3 is refused.
  if (sliceId != kLastSliceId && sliceId != lastSliceId_) {
    Common::ThrowError(MakeItemError(kErrorReferenceNotLastSlice,
                                     "Try to add reference to item not from the last slice", key, 0, ERROR_LOCATION));
  }
  // The stored id is used from here on, so a caller's kLastSliceId becomes the slice fixed at
  // construction.
  const auto lastSlice = static_cast<std::uint32_t>(lastSliceId_);
  auto item = archive_->FindItem(key, lastSlice);
  if (!item) Common::ThrowError(MakeItemError(kErrorItemNotFound, "Item is not found", key, 0, ERROR_LOCATION));
  if (!item->IsComplete()) {
    if (tracer_)
      tracer_->Trace(Common::kTraceError, kArchiveTraceFacility, "Try to add reference on incomplete item: %s",
                     key.c_str());
    Common::ThrowError(
        MakeItemError(kErrorItemNotFound, "Try to add reference on incomplete item", key, 0, ERROR_LOCATION));
  }
  item.reset();
  archive_->AddItemReference(key, lastSlice, 1);
}

// Links are handled one by one, and a null list means there is nothing to do. Each link text
// serves as a key as it stands, while path is converted first.
void KelvetItemWriter::ApplyHardLinks(const Common::UString& path, std::unique_ptr<LinkList> links, bool /*flag*/) {
  if (!links) return;
  const std::string itemKey = ToItemKey(path);
  for (const std::string& link : *links) {
    try {
      CheckItemKey(link);
      archive_->AddItemLink(link, itemKey);
    } catch (const Common::Error& error) {
      // A link that exists already or a target that is missing costs only this link: it is traced
      // and the loop goes on.
      if (error.Find(kErrorLinkExists).IsFailure() || error.Find(kErrorLibraryNotFound).IsFailure()) {
        if (tracer_) tracer_->TraceError(Common::kTraceError, error, nullptr);
        continue;
      }
      // Any other failure, a rejected key included, ends the loop with the cause attached. Links
      // added before it remain.
      Common::Error failure(kErrorMakeLink, "Failed to make item link.", ERROR_LOCATION);
      failure.AddReason(error);
      Common::ThrowError(failure);
    }
  }
}

// The name is relative to this writer, so the root deletes top-level items.
void KelvetItemWriter::DeleteItem(const Common::UString& name) { archive_->DeleteItem(ToItemKey(ChildPath(name)), 1); }

void KelvetItemWriter::AddItemWithEmptyStream(const Common::UString& name, std::uint8_t id) {
  auto item = archive_->AddItem(ToItemKey(ChildPath(name)), 0);
  // Opening the stream for writing and setting its size to 0 leaves it present but without bytes.
  item->GetWriteStream(id)->SetSize(0);
}

void KelvetItemWriter::SetStreamSize(std::uint8_t id, std::uint64_t size) {
  // Throws on the root writer, which has no streams.
  RequireItem().GetWriteStream(id)->SetSize(size);
}

// The engine's completion first stores what the handle still buffers of its
// streams (open writes and a parked piece), and each stream's record already
// holds its size: opening each stream to set that size again would change
// nothing but cost three engine calls a stream (open, set, close).
void KelvetItemWriter::Complete() {
  // Completing the root is allowed and does nothing, unlike the stream methods, which throw
  // without an item.
  if (!item_) return;
  item_->Complete();
}

}  // namespace ArchiveServer
