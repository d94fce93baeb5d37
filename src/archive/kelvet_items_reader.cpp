/*
 * Walks archive items in the view of one slice and turns them into data readers. The factory at
 * the end picks one of two readers: one steps an engine iterator through the children of a path,
 * the other looks up a single item in its constructor and holds it until it is opened or skipped.
 * Callers ask IsValid, query the current item or open it with CreateReader, then call MoveNext.
 * Both readers pass the shared archive and statistics on to the data readers they create.
 */
#include "archive/kelvet_items_reader.h"

#include <atomic>
#include <string>
#include <utility>

#include "archive/archive_errors.h"
#include "archive/item_key.h"
#include "archive/kelvet_data_reader.h"
#include "common/safe_assert.h"
#include "common/utf8.h"

namespace ArchiveServer {

namespace {

constexpr std::uint8_t kListKind0 = 8;
constexpr std::uint8_t kListKind1 = 16;

[[noreturn]] void ThrowNotSupported(const char* text, const Common::ErrorLocation& location) {
  Common::ThrowError(Common::Error(kErrorNotSupported, text, location));
}

// The item of a key in the view of a slice; a missing one is an error.
std::shared_ptr<Kelvet::Remote::Item> FindExistingItem(Kelvet::Remote::Archive& archive, const std::string& key,
                                                       std::uint32_t slice) {
  auto item = archive.FindItem(key, slice);
  if (!item) {
    Common::ThrowError(MakeItemError(kErrorItemNotFound, "Item is not found", key, AR_ERR_NOT_FOUND, ERROR_LOCATION));
  }
  return item;
}

// What both readers share: the archive, the counter of live readers of their
// kind, and a children depth neither of them knows.
class KelvetItemsReaderBase : public ItemsReader {
 public:
  std::int32_t GetChildrenDepth() final {
    ThrowNotSupported("GetChildrenDepth operation is not supported.", ERROR_LOCATION);
  }

 protected:
  // The member pointer selects the statistics field in which this kind of reader is counted.
  // Without statistics the count gets a null pointer.
  KelvetItemsReaderBase(std::shared_ptr<Kelvet::Remote::Archive> archive, std::shared_ptr<KelvetStatistics> statistics,
                        std::atomic<std::uint64_t> KelvetStatistics::*counter)
      : archive_(std::move(archive)),
        statistics_(std::move(statistics)),
        count_(statistics_ ? &(statistics_.get()->*counter) : nullptr) {
    if (!archive_) Common::SafeAssertFailed("Archive", __FILE__, __LINE__);
  }

  const std::shared_ptr<Kelvet::Remote::Archive> archive_;
  const std::shared_ptr<KelvetStatistics> statistics_;

 private:
  // Declared after statistics_ because it is initialised from it and must be destroyed before it:
  // the counter it points to lives inside that object.
  StatisticsCount count_;
};

// The children of a parent path, page by page, through the engine's list
// iterator.
class KelvetChildrenItemsReader final : public KelvetItemsReaderBase {
 public:
  // The parent path ends in "/".
  KelvetChildrenItemsReader(std::shared_ptr<Kelvet::Remote::Archive> archive, const Common::UString& parentPath,
                            std::uint64_t sliceId, std::shared_ptr<KelvetStatistics> statistics,
                            const PageOffset& offset, bool showDeleted, bool showChanges, std::uint32_t kind)
      : KelvetItemsReaderBase(std::move(archive), std::move(statistics), &KelvetStatistics::childrenItemsReaders),
        parentPath_(ToKeyBytes(parentPath)),
        startKey_(offset.key),
        pageSize_(offset.pageSize),
        sliceId_(static_cast<std::uint32_t>(sliceId)),
        showChanges_(showChanges) {
    if (!parentPath_.size()) Common::SafeAssertFailed("ParentPath.size()", __FILE__, __LINE__);
    std::uint8_t flags = 0;
    if (showChanges) flags |= AR_LIST_SHOW_CHANGES;
    if (showDeleted) flags |= AR_LIST_SHOW_DELETED;
    flags |= kind == kItemsReaderChildrenKind0 ? kListKind0 : kListKind1;
    iterator_ = Kelvet::Remote::ItemIterator::Start(*archive_, parentPath_, startKey_, sliceId_, flags, pageSize_);
  }

  Common::UString GetItemPath() override {
    RequireCurrent();
    return Common::ConvertFromUtf8(iterator_->GetKey());
  }

  // An entry deleted in slice 2 is opened from slice 1. With a deleted_slice of 0 or 1 there is no
  // earlier slice to go back to, so the reader's own slice is used. An item missing from the
  // chosen slice raises kErrorItemNotFound.
  std::shared_ptr<DataReader> CreateReader() override {
    RequireCurrent();
    const ar_item_list& current = iterator_->Current();
    // A deleted entry is read as it was in the last backup that still held it.
    const std::uint32_t slice = current.deleted && current.deleted_slice > 1 ? current.deleted_slice - 1 : sliceId_;
    auto item = FindExistingItem(*archive_, iterator_->GetKey(), slice);
    return CreateKelvetDataReader(archive_, std::move(item), statistics_);
  }

  bool IsValid() override { return iterator_->HasCurrent(); }

  bool IsDeleted() override {
    RequireCurrent();
    return iterator_->Current().deleted != 0;
  }

  // An item counts as modified when the mark it replaced is that of its version in the slice
  // before. In slice 2 a changed item matches its version in slice 1, while a newly added one has
  // no older version and gives false. Slice 1 has nothing before it, so it gives false, as does a
  // reader made without showChanges; neither case needs a current entry.
  bool IsModified() override {
    if (!showChanges_ || sliceId_ == 1) return false;
    RequireCurrent();
    auto older = archive_->FindItem(iterator_->GetKey(), sliceId_ - 1);
    if (!older) return false;
    return iterator_->Current().replaced_mark == older->GetMark();
  }

  void MoveNext() override { iterator_->MoveNext(); }

  // The key names the next unread item, not the last one read: after A and B of A, B, D and E it
  // is the key of D, from which the next reader starts. The index is set to -1 because the
  // position is given by key, and at the end the key is emptied.
  void GetPageOffset(PageOffset& offset) override {
    offset.index = -1;
    offset.key = iterator_->HasCurrent() ? iterator_->GetKey() : std::string();
  }

 private:
  void RequireCurrent() const {
    if (!iterator_->HasCurrent()) {
      Common::ThrowError(Common::Error(kErrorGeneric, "The items reader has no current item.", ERROR_LOCATION));
    }
  }

  std::string parentPath_;
  std::string startKey_;
  std::uint32_t pageSize_;
  std::uint32_t sliceId_;
  bool showChanges_;
  std::shared_ptr<Kelvet::Remote::ItemIterator> iterator_;
};

// The one item at a path, handed out once.
class KelvetSingleItemsReader final : public KelvetItemsReaderBase {
 public:
  KelvetSingleItemsReader(std::shared_ptr<Kelvet::Remote::Archive> archive, Common::UString path, std::uint64_t sliceId,
                          std::shared_ptr<KelvetStatistics> statistics, bool showDeleted)
      : KelvetItemsReaderBase(std::move(archive), std::move(statistics), &KelvetStatistics::singleItemsReaders),
        itemId_(std::move(path)) {
    if (!itemId_.size()) Common::SafeAssertFailed("ItemID.size()", __FILE__, __LINE__);
    const std::string key = ToKeyBytes(itemId_);
    auto slice = static_cast<std::uint32_t>(sliceId);
    // Only the first version the iterator gives is looked at. If it is a deletion made in slice 2,
    // the item is taken from slice 1; otherwise the lookup stays in the slice asked for. Without
    // showDeleted a deleted item is simply not found, and the reader starts out invalid.
    if (showDeleted) {
      auto versions = Kelvet::Remote::ItemVersionIterator::Start(*archive_, key, slice);
      if (versions->HasCurrent() && versions->Current().deleted) {
        deleted_ = true;
        slice = versions->Current().version_slice - 1;
      }
    }
    item_ = archive_->FindItem(key, slice);
  }

  // Answers even when no item was found or the item has been handed out.
  Common::UString GetItemPath() override { return itemId_; }

  std::shared_ptr<DataReader> CreateReader() override {
    if (!item_) {
      Common::SafeAssertFailed("Item", __FILE__, __LINE__);
      Common::ThrowError(Common::Error(kErrorGeneric, "The items reader has no current item.", ERROR_LOCATION));
    }
    // The item is handed out once; the reader is invalid afterwards.
    return CreateKelvetDataReader(archive_, std::move(item_), statistics_);
  }

  bool IsValid() override { return item_ != nullptr; }

  // Must be asked before CreateReader or MoveNext: both leave item_ empty, and then this raises an
  // error. The children reader can still be asked after CreateReader.
  bool IsDeleted() override {
    if (!item_) {
      Common::ThrowError(
          MakeStatusError(kErrorItemQuery, "Failed to query item's 'deleted' property", 0, ERROR_LOCATION));
    }
    return deleted_;
  }

  bool IsModified() override { return false; }

  void MoveNext() override { item_.reset(); }

  void GetPageOffset(PageOffset&) override {
    ThrowNotSupported("GetPageOffset operation is not supported.", ERROR_LOCATION);
  }

 private:
  Common::UString itemId_;
  std::shared_ptr<Kelvet::Remote::Item> item_;
  bool deleted_ = false;
};

}  // namespace

std::shared_ptr<ItemsReader> CreateKelvetItemsReader(std::shared_ptr<Kelvet::Remote::Archive> archive,
                                                     std::uint32_t kind, const Common::UString& path,
                                                     const PageOffset& offset, std::uint64_t sliceId, bool showDeleted,
                                                     bool showChanges, std::shared_ptr<KelvetStatistics> statistics) {
  // The single reader gets the path without an added slash; the page offset and showChanges play
  // no part in it.
  if (kind == kItemsReaderSingle) {
    return std::make_shared<KelvetSingleItemsReader>(std::move(archive), path, sliceId, std::move(statistics),
                                                     showDeleted);
  }
  if (kind != kItemsReaderChildren && kind != kItemsReaderChildrenKind0) {
    ThrowNotSupported("Unknown items reader kind.", ERROR_LOCATION);
  }
  // "photos" becomes "photos/" and "photos/" stays as it is, so both list the same children.
  Common::UString parent = path;
  if (!parent.empty() && parent.back() != u'/') parent += u'/';
  return std::make_shared<KelvetChildrenItemsReader>(std::move(archive), parent, sliceId, std::move(statistics), offset,
                                                     showDeleted, showChanges, kind);
}

}  // namespace ArchiveServer
