#include "download/blob_iterator.h"

#include <json/value.h>

#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "archive/archive_errors.h"
#include "archive/archived_objects.h"
#include "common/error.h"
#include "common/text_format.h"
#include "common/utf8.h"

namespace ArchiveServer {
namespace {

// The buffer an empty folder's stream hands out: size 0, and no bytes to
// take; a reader looks at the size first.
class EmptyBuffer final : public AppBackup::Buffer {
 public:
  std::uint8_t* GetData() override {
    throw Common::Error(kErrorUnsafeStub, "Logic error. Execution flow has reached unsafe stub endpoint",
                        ERROR_LOCATION_AT("GetData", __LINE__));
  }
  std::uint64_t GetDataSize() override { return 0; }
};

class EmptyFolderStream final : public InputStream {
 public:
  std::unique_ptr<AppBackup::Buffer> Read(std::uint64_t) override { return std::make_unique<EmptyBuffer>(); }
  std::uint64_t GetSize() override { return 0; }
};

// A reader of the one item at `path` (kind 2), or of its children (kind 1),
// in the context's slice.
std::shared_ptr<ItemsReader> OpenItemsReader(const BlobIteratorContext& context, const std::string& path,
                                             std::uint32_t kind) {
  return context.archiver->CreateItemsReader(Common::ConvertFromUtf8(path), kind, PageOffset(), context.sliceId, -1,
                                             context.showDeleted, false);
}

SchemeItem GetItemContent(const BlobIteratorContext& context, const std::string& restPath) {
  SchemeItem item;
  context.scheme->GetItemContent(restPath, item);
  return item;
}

// Replaces the blob's stream by the stream of the binary item; none when the
// backup holds no bytes of it.
void OpenBlobStream(const BlobIteratorContext& context, DownloadBlob& blob, const SchemeItem& item) {
  std::shared_ptr<ItemsReader> reader;
  blob.stream = Scheme::OpenStoredBinaryStream(*context.archiver, item, context.sliceId, StreamRanges(), reader,
                                               context.showDeleted);
}

// Whether the "kind" of an item's JSON passes the filter `kind`: an absent or
// null "kind" passes; otherwise it must be an unsigned 32-bit number whose
// decimal text is `kind`. Any other value (a text, an array, a negative or
// too large number) does not match.
bool KindMatches(const Json::Value& properties, const std::string& kind) {
  if (!properties.isObject()) return true;
  static constexpr std::string_view kKindKey = "kind";
  const Json::Value* value = properties.find(kKindKey.data(), kKindKey.data() + kKindKey.size());
  if (value == nullptr || value->isNull()) return true;
  constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
  bool convertible = false;
  if (value->isBool()) {
    convertible = true;
  } else if (value->isUInt64() || value->isInt64()) {
    convertible = value->isUInt();
  } else if (value->isDouble()) {
    convertible = value->asDouble() >= 0 && value->asDouble() <= kMax;
  }
  return convertible && std::to_string(value->asUInt()) == kind;
}

// What every iterator holds: the context, its own cursor and the rule count
// the cursor's mark stood at when the iterator was made.
class IteratorBase : public BlobIterator {
 protected:
  IteratorBase(std::shared_ptr<const BlobIteratorContext> context, std::shared_ptr<DownloadBlobCursor> cursor,
               std::shared_ptr<Tracer> tracer)
      : context_(std::move(context)),
        cursor_(std::move(cursor)),
        rulesMark_(cursor_->GetNamingRulesMark()),
        tracer_(std::move(tracer)) {}

  std::shared_ptr<const BlobIteratorContext> context_;
  std::shared_ptr<DownloadBlobCursor> cursor_;
  std::int32_t rulesMark_;
  std::shared_ptr<Tracer> tracer_;
};

std::unique_ptr<BlobIterator> MakeJsonIterator(const std::shared_ptr<const BlobIteratorContext>& context,
                                               std::shared_ptr<DownloadBlobCursor> cursor, const SchemeItem& item,
                                               const std::shared_ptr<Tracer>& tracer, std::int32_t depth);

// The objects of one collection, each through a JSON iterator.
class CollectionBlobIterator final : public IteratorBase {
 public:
  // `depth`: the collection levels between the requested path and this one.
  CollectionBlobIterator(std::shared_ptr<const BlobIteratorContext> context, std::shared_ptr<DownloadBlobCursor> cursor,
                         std::shared_ptr<Tracer> tracer, std::int32_t depth)
      : IteratorBase(std::move(context), std::move(cursor), std::move(tracer)), depth_(depth) {
    reader_ = OpenItemsReader(*context_, cursor_->GetItemPath(), kItemsReaderChildren);
    if (reader_ && !reader_->IsValid()) reader_.reset();
    if (reader_ && depth_ > kMaxDownloadNestingDepth) {
      throw Common::Error(kErrorDownloadNestingTooDeep,
                          Common::FormatWithArgument("Collections nest deeper than " +
                                                         std::to_string(kMaxDownloadNestingDepth) + " levels at '{0}'",
                                                     cursor_->GetItemPath()),
                          ERROR_LOCATION);
    }
  }

  bool GetNextBlob(DownloadBlob& blob) override {
    if (child_ && FromChild(blob)) return true;
    for (;;) {
      if (!reader_ || !reader_->IsValid()) return false;
      const std::string path = Common::ConvertToUtf8(reader_->GetItemPath());
      reader_->MoveNext();
      if (!PassesKindFilter(path)) continue;
      const std::size_t slash = path.rfind('/');
      const std::string id = slash == std::string::npos ? path : path.substr(slash + 1);
      std::shared_ptr<DownloadBlobCursor> clone = cursor_->Clone();
      clone->EnterObject(id);
      const SchemeItem item = GetItemContent(*context_, clone->GetRestPath());
      // Every child of a collection is taken as a JSON object.
      child_ = MakeJsonIterator(context_, std::move(clone), item, tracer_, depth_);
      if (FromChild(blob)) return true;
    }
  }

 private:
  // The child's next blob; once the child is done, the rules added below its
  // object go.
  bool FromChild(DownloadBlob& blob) {
    if (child_->GetNextBlob(blob)) return true;
    cursor_->TruncateNamingRules(rulesMark_);
    return false;
  }

  bool PassesKindFilter(const std::string& path) {
    const std::string kind = cursor_->GetKind();
    if (kind.empty()) return true;
    std::shared_ptr<ItemsReader> reader = OpenItemsReader(*context_, path, kItemsReaderSingle);
    if (!reader || !reader->IsValid()) return false;
    std::shared_ptr<DataReader> data = reader->CreateReader();
    if (!data) return false;
    Json::Value properties;
    data->ReadProperties(properties);
    return KindMatches(properties, kind);
  }

  std::shared_ptr<ItemsReader> reader_;  // null when the collection cannot be listed
  std::unique_ptr<BlobIterator> child_;
  std::int32_t depth_;
};

// One object: its child collections, then its downloadable sub-objects, then,
// when nothing came and its collection asks for it, an empty folder.
class JsonBlobIterator final : public IteratorBase {
 public:
  JsonBlobIterator(std::shared_ptr<const BlobIteratorContext> context, std::shared_ptr<DownloadBlobCursor> cursor,
                   std::shared_ptr<Tracer> tracer, std::vector<std::string> collections,
                   std::vector<std::string> subobjects, std::int32_t depth)
      : IteratorBase(std::move(context), std::move(cursor), std::move(tracer)),
        subobjects_(std::move(subobjects)),
        collections_(std::move(collections)),
        depth_(depth) {}

  bool GetNextBlob(DownloadBlob& blob) override {
    for (;;) {
      if (child_ && child_->GetNextBlob(blob)) {
        emittedAny_ = true;
        return true;
      }
      if (nextCollection_ == collections_.size()) break;
      std::shared_ptr<DownloadBlobCursor> clone = cursor_->Clone();
      clone->EnterSubitem(collections_[nextCollection_++]);
      child_ = std::make_unique<CollectionBlobIterator>(context_, std::move(clone), tracer_, depth_ + 1);
    }
    if (NextSubobjectBlob(blob)) return true;
    if (folderEmitted_ || emittedAny_ || !cursor_->IsFolder()) return false;
    blob.itemPath = cursor_->GetItemPath();
    blob.zipPath = cursor_->GetZipPath();
    blob.isFolder = true;
    blob.stream = std::make_unique<EmptyFolderStream>();
    folderEmitted_ = emittedAny_ = true;
    return true;
  }

 private:
  bool NextSubobjectBlob(DownloadBlob& blob) {
    if (nextSubobject_ == subobjects_.size()) return false;
    {
      // The clone is released before the blob is handed out, so that the
      // sub-object's rule serves this blob only.
      std::shared_ptr<DownloadBlobCursor> clone = cursor_->Clone();
      clone->EnterSubobject(subobjects_[nextSubobject_++]);
      OpenBlobStream(*context_, blob, GetItemContent(*context_, clone->GetRestPath()));
      blob.itemPath = clone->GetItemPath();
      blob.zipPath = clone->GetZipPath();
    }
    emittedAny_ = true;
    return true;
  }

  std::unique_ptr<BlobIterator> child_;
  std::vector<std::string> subobjects_;
  std::size_t nextSubobject_ = 0;
  std::vector<std::string> collections_;
  std::size_t nextCollection_ = 0;
  bool emittedAny_ = false;
  bool folderEmitted_ = false;
  std::int32_t depth_;
};

std::unique_ptr<BlobIterator> MakeJsonIterator(const std::shared_ptr<const BlobIteratorContext>& context,
                                               std::shared_ptr<DownloadBlobCursor> cursor, const SchemeItem& item,
                                               const std::shared_ptr<Tracer>& tracer, std::int32_t depth) {
  // Both lists keep the scheme's byte order of names.
  std::vector<std::string> collections;
  for (const auto& [link, name] : item.Collections) {
    if (cursor->HasSubitem(link)) collections.push_back(link);
  }
  std::vector<std::string> subobjects;
  for (const auto& [name, subobject] : item.BinarySubobjects) {
    if (cursor->IsDownloadSupported(name)) subobjects.push_back(name);
  }
  return std::make_unique<JsonBlobIterator>(context, std::move(cursor), tracer, std::move(collections),
                                            std::move(subobjects), depth);
}

// The requested paths in order; each yields a binary item itself or hands
// over to a collection or JSON iterator.
class ItemsListBlobIterator final : public IteratorBase {
 public:
  ItemsListBlobIterator(std::shared_ptr<const BlobIteratorContext> context,
                        std::shared_ptr<const std::vector<std::string>> itemPaths,
                        std::shared_ptr<DownloadBlobCursor> cursor, std::shared_ptr<Tracer> tracer)
      : IteratorBase(std::move(context), std::move(cursor), std::move(tracer)),
        itemPaths_(std::move(itemPaths)),
        rules_(std::make_shared<NamingRuleObject>()) {
    cursor_->AttachNamingRules(rules_);
    tracer_->Trace(Common::kTraceInformation, kArchiveTraceFacility, "ItemsListBlobIterator @%p: constructed",
                   static_cast<void*>(this));
  }
  ~ItemsListBlobIterator() override {
    tracer_->Trace(Common::kTraceInformation, kArchiveTraceFacility, "ItemsListBlobIterator @%p: destroyed",
                   static_cast<void*>(this));
  }

  bool GetNextBlob(DownloadBlob& blob) override {
    try {
      return Next(blob);
    } catch (const Json::Exception& error) {
      // Malformed JSON in the backup (its scheme or an item) ends the
      // download with an error of ours, not a foreign exception.
      throw Common::Error(kErrorInvalidData, std::string("Malformed JSON in the backup: ") + error.what(),
                          ERROR_LOCATION);
    }
  }

 private:
  bool Next(DownloadBlob& blob) {
    blob.namingRules = rules_;
    for (;;) {
      if (child_ && child_->GetNextBlob(blob)) return true;
      if (!itemPaths_ || next_ >= itemPaths_->size()) return false;
      const std::string& path = (*itemPaths_)[next_++];
      rules_->rules.clear();

      std::shared_ptr<DownloadBlobCursor> clone = cursor_->Clone();
      static_cast<void>(clone->Enter(path));
      clone->MarkNamingRules();
      const std::string url = clone->GetItemPath();
      const SchemeItem item = GetItemContent(*context_, clone->GetRestPath());
      switch (item.Type) {
        case OBJECT_TYPE_JSON:
          Trace(url, "json");
          child_ = MakeJsonIterator(context_, std::move(clone), item, tracer_, 0);
          break;
        case OBJECT_TYPE_BINARY:
          Trace(url, "binary");
          OpenBlobStream(*context_, blob, item);
          blob.itemPath = clone->GetItemPath();
          blob.zipPath = clone->GetZipPath();
          return true;
        case OBJECT_TYPE_COLLECTION:
          Trace(url, "collection");
          child_ = std::make_unique<CollectionBlobIterator>(context_, std::move(clone), tracer_, 0);
          break;
        default:  // a device node or chunks: nothing to download
          break;
      }
    }
  }

  void Trace(const std::string& url, const char* type) {
    tracer_->Trace(Common::kTraceInformation, kArchiveTraceFacility,
                   "ItemsListBlobIterator @%p: GetNextBlob item url='%s' type=%s", static_cast<void*>(this),
                   url.c_str(), type);
  }

  std::shared_ptr<const std::vector<std::string>> itemPaths_;
  std::size_t next_ = 0;
  std::unique_ptr<BlobIterator> child_;
  std::shared_ptr<NamingRuleObject> rules_;
};

}  // namespace

std::unique_ptr<BlobIterator> CreateItemsListBlobIterator(BlobIteratorContext context,
                                                          std::shared_ptr<const std::vector<std::string>> itemPaths,
                                                          std::shared_ptr<DownloadBlobCursor> cursor,
                                                          std::shared_ptr<Tracer> tracer) {
  return std::make_unique<ItemsListBlobIterator>(std::make_shared<const BlobIteratorContext>(std::move(context)),
                                                 std::move(itemPaths), std::move(cursor), std::move(tracer));
}

}  // namespace ArchiveServer
