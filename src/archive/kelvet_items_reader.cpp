#include "archive/kelvet_items_reader.h"

#include <string>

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

class KelvetChildrenItemsReader final : public ItemsReader {
 public:
  // The parent path ends in "/".
  KelvetChildrenItemsReader(std::shared_ptr<Kelvet::Remote::Archive> archive, const Common::UString& parentPath,
                            std::uint64_t sliceId, std::shared_ptr<KelvetStatistics> statistics,
                            const PageOffset& offset, bool showDeleted, bool showChanges, std::uint32_t kind);
  ~KelvetChildrenItemsReader() override;

  Common::UString GetItemPath() override;
  std::int32_t GetChildrenDepth() override;
  std::shared_ptr<DataReader> CreateReader() override;
  bool IsValid() override;
  bool IsDeleted() override;
  bool IsModified() override;
  void MoveNext() override;
  void GetPageOffset(PageOffset& offset) override;

 private:
  void RequireCurrent() const;

  std::shared_ptr<Kelvet::Remote::Archive> archive_;
  std::string parentPath_;
  std::string startKey_;
  std::uint32_t pageSize_;
  std::uint32_t sliceId_;
  bool showChanges_;
  std::shared_ptr<KelvetStatistics> statistics_;
  std::shared_ptr<Kelvet::Remote::ItemIterator> iterator_;
};

class KelvetSingleItemsReader final : public ItemsReader {
 public:
  KelvetSingleItemsReader(std::shared_ptr<Kelvet::Remote::Archive> archive, Common::UString path, std::uint64_t sliceId,
                          std::shared_ptr<KelvetStatistics> statistics, bool showDeleted);
  ~KelvetSingleItemsReader() override;

  Common::UString GetItemPath() override;
  std::int32_t GetChildrenDepth() override;
  std::shared_ptr<DataReader> CreateReader() override;
  bool IsValid() override;
  bool IsDeleted() override;
  bool IsModified() override;
  void MoveNext() override;
  void GetPageOffset(PageOffset& offset) override;

 private:
  std::shared_ptr<Kelvet::Remote::Archive> archive_;
  Common::UString itemId_;
  std::shared_ptr<KelvetStatistics> statistics_;
  std::shared_ptr<Kelvet::Remote::Item> item_;
  bool deleted_ = false;
};

}  // namespace

std::shared_ptr<ItemsReader> CreateKelvetItemsReader(std::shared_ptr<Kelvet::Remote::Archive> archive,
                                                     std::uint32_t kind, const Common::UString& path,
                                                     const PageOffset& offset, std::uint64_t sliceId, bool showDeleted,
                                                     bool showChanges, std::shared_ptr<KelvetStatistics> statistics) {
  if (kind == kItemsReaderSingle) {
    return std::make_shared<KelvetSingleItemsReader>(std::move(archive), path, sliceId, std::move(statistics),
                                                     showDeleted);
  }
  if (kind != kItemsReaderChildren && kind != kItemsReaderChildrenKind0) {
    ThrowNotSupported("Unknown items reader kind.", ERROR_LOCATION);
  }
  Common::UString parent = path;
  if (!parent.empty() && parent.back() != u'/') parent += u'/';
  return std::make_shared<KelvetChildrenItemsReader>(std::move(archive), parent, sliceId, std::move(statistics), offset,
                                                     showDeleted, showChanges, kind);
}

// --- children ---

KelvetChildrenItemsReader::KelvetChildrenItemsReader(std::shared_ptr<Kelvet::Remote::Archive> archive,
                                                     const Common::UString& parentPath, std::uint64_t sliceId,
                                                     std::shared_ptr<KelvetStatistics> statistics,
                                                     const PageOffset& offset, bool showDeleted, bool showChanges,
                                                     std::uint32_t kind)
    : archive_(std::move(archive)),
      parentPath_(ToKeyBytes(parentPath)),
      startKey_(offset.key),
      pageSize_(offset.pageSize),
      sliceId_(static_cast<std::uint32_t>(sliceId)),
      showChanges_(showChanges),
      statistics_(std::move(statistics)) {
  if (!archive_) Common::SafeAssertFailed("Archive", __FILE__, __LINE__);
  if (!parentPath_.size()) Common::SafeAssertFailed("ParentPath.size()", __FILE__, __LINE__);
  std::uint8_t flags = 0;
  if (showChanges) flags |= AR_LIST_SHOW_CHANGES;
  if (showDeleted) flags |= AR_LIST_SHOW_DELETED;
  flags |= kind == kItemsReaderChildrenKind0 ? kListKind0 : kListKind1;
  iterator_ = Kelvet::Remote::ItemIterator::Start(*archive_, parentPath_, startKey_, sliceId_, flags, pageSize_);
  if (statistics_) statistics_->childrenItemsReaders.fetch_add(1);
}

KelvetChildrenItemsReader::~KelvetChildrenItemsReader() {
  iterator_.reset();
  if (statistics_) statistics_->childrenItemsReaders.fetch_sub(1);
}

void KelvetChildrenItemsReader::RequireCurrent() const {
  if (!iterator_->HasCurrent()) {
    Common::ThrowError(Common::Error(kErrorGeneric, "The items reader has no current item.", ERROR_LOCATION));
  }
}

Common::UString KelvetChildrenItemsReader::GetItemPath() {
  RequireCurrent();
  return Common::ConvertFromUtf8(iterator_->GetKey());
}

std::int32_t KelvetChildrenItemsReader::GetChildrenDepth() {
  ThrowNotSupported("GetChildrenDepth operation is not supported.", ERROR_LOCATION);
}

std::shared_ptr<DataReader> KelvetChildrenItemsReader::CreateReader() {
  RequireCurrent();
  const ar_item_list& current = iterator_->Current();
  // A deleted entry is read as it was in the last backup that still held it.
  const std::uint32_t slice = current.deleted && current.deleted_slice > 1 ? current.deleted_slice - 1 : sliceId_;
  auto item = FindExistingItem(*archive_, iterator_->GetKey(), slice);
  return CreateKelvetDataReader(archive_, std::move(item), statistics_);
}

bool KelvetChildrenItemsReader::IsValid() { return iterator_->HasCurrent(); }

bool KelvetChildrenItemsReader::IsDeleted() {
  RequireCurrent();
  return iterator_->Current().deleted != 0;
}

bool KelvetChildrenItemsReader::IsModified() {
  if (!showChanges_ || sliceId_ == 1) return false;
  RequireCurrent();
  auto older = archive_->FindItem(iterator_->GetKey(), sliceId_ - 1);
  if (!older) return false;
  return iterator_->Current().replaced_mark == older->GetMark();
}

void KelvetChildrenItemsReader::MoveNext() { iterator_->MoveNext(); }

void KelvetChildrenItemsReader::GetPageOffset(PageOffset& offset) {
  offset.index = -1;
  offset.key = iterator_->HasCurrent() ? iterator_->GetKey() : std::string();
}

// --- single ---

KelvetSingleItemsReader::KelvetSingleItemsReader(std::shared_ptr<Kelvet::Remote::Archive> archive, Common::UString path,
                                                 std::uint64_t sliceId, std::shared_ptr<KelvetStatistics> statistics,
                                                 bool showDeleted)
    : archive_(std::move(archive)), itemId_(std::move(path)), statistics_(std::move(statistics)) {
  if (!archive_) Common::SafeAssertFailed("Archive", __FILE__, __LINE__);
  if (!itemId_.size()) Common::SafeAssertFailed("ItemID.size()", __FILE__, __LINE__);
  const std::string key = ToKeyBytes(itemId_);
  auto slice = static_cast<std::uint32_t>(sliceId);
  if (showDeleted) {
    auto versions = Kelvet::Remote::ItemVersionIterator::Start(*archive_, key, slice);
    if (versions->HasCurrent() && versions->Current().deleted) {
      deleted_ = true;
      slice = versions->Current().version_slice - 1;
    }
  }
  item_ = archive_->FindItem(key, slice);
  if (statistics_) statistics_->singleItemsReaders.fetch_add(1);
}

KelvetSingleItemsReader::~KelvetSingleItemsReader() {
  item_.reset();
  if (statistics_) statistics_->singleItemsReaders.fetch_sub(1);
}

Common::UString KelvetSingleItemsReader::GetItemPath() { return itemId_; }

std::int32_t KelvetSingleItemsReader::GetChildrenDepth() {
  ThrowNotSupported("GetChildrenDepth operation is not supported.", ERROR_LOCATION);
}

std::shared_ptr<DataReader> KelvetSingleItemsReader::CreateReader() {
  if (!item_) {
    Common::SafeAssertFailed("Item", __FILE__, __LINE__);
    Common::ThrowError(Common::Error(kErrorGeneric, "The items reader has no current item.", ERROR_LOCATION));
  }
  // The item is handed out once; the reader is invalid afterwards.
  return CreateKelvetDataReader(archive_, std::move(item_), statistics_);
}

bool KelvetSingleItemsReader::IsValid() { return item_ != nullptr; }

bool KelvetSingleItemsReader::IsDeleted() {
  if (!item_) {
    Common::ThrowError(
        MakeStatusError(kErrorItemQuery, "Failed to query item's 'deleted' property", 0, ERROR_LOCATION));
  }
  return deleted_;
}

bool KelvetSingleItemsReader::IsModified() { return false; }

void KelvetSingleItemsReader::MoveNext() { item_.reset(); }

void KelvetSingleItemsReader::GetPageOffset(PageOffset&) {
  ThrowNotSupported("GetPageOffset operation is not supported.", ERROR_LOCATION);
}

}  // namespace ArchiveServer
