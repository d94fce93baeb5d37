/*
 * Turns the stored items of a slice into JSON resources with links, and opens the streams of
 * stored binaries. For JSON, the slice's scheme first resolves a request path into a SchemeItem,
 * the archiver then gives a reader for its storage path, and GetJsonFromArchiveReader builds the
 * resource from the properties and sub-objects found there. Single objects and listings share that
 * step and differ in the prefix they put before the links afterwards. Listings also hold the
 * archiver's reads in short runs, so that neighbouring objects come from one snapshot. The binary
 * functions take a SchemeItem that is already resolved and work on its storage path and stream id.
 */
#include "archive/archived_objects.h"

#include <json/value.h>

#include <utility>

#include "archive/archive_errors.h"
#include "archive/indexing_utils.h"
#include "archive/item_path_utils.h"
#include "archive/resource_links.h"
#include "common/safe_assert.h"
#include "common/text_format.h"
#include "common/utf8.h"
#include "http/archive_tracer.h"

namespace ArchiveServer::Scheme {

namespace {

// The readers made here all come through this call, so the depth is -1 throughout and paths are
// converted from UTF-8 in one place.
std::shared_ptr<ItemsReader> MakeReader(ReadArchiver& archiver, const std::string& path, std::uint32_t kind,
                                        const PageOffset& offset, std::uint64_t sliceId, bool showDeleted,
                                        bool showChanges) {
  return archiver.CreateItemsReader(Common::ConvertFromUtf8(path), kind, offset, sliceId, -1, showDeleted, showChanges);
}

// One item needs no paging, hence the default offset. A missing item shows as a reader that is not
// valid, which callers have to test before reading.
std::shared_ptr<ItemsReader> MakeSingleReader(ReadArchiver& archiver, const std::string& path, std::uint64_t sliceId,
                                              bool showDeleted, bool showChanges) {
  return MakeReader(archiver, path, kItemsReaderSingle, PageOffset(), sliceId, showDeleted, showChanges);
}

// restPath is the path of the request; the StoragePath in the answer is the one to open readers
// with.
SchemeItem GetItem(const ArchiveScheme& scheme, const std::string& restPath) {
  SchemeItem item;
  scheme.GetItemContent(restPath, item);
  return item;
}

// Fills a resource for the reader's current item of a collection listing and
// makes its links relative to the collection. An item without properties
// (left behind by a write that named no object), and an object whose
// mandatory JSON sub-object was never written, are traced and skipped, so
// that one unfinished object cannot make the whole listing fail: false then.
[[nodiscard]] bool ReadListedResource(ItemsReader& reader, ReadArchiver& archiver, SchemeItem& item,
                                      std::uint64_t sliceId, bool showDeleted, bool showChanges,
                                      std::vector<Resource>& resources) {
  // The listing resolves one SchemeItem for all its objects, so the path of the current object has
  // to be put in before each read: sub-objects are looked up below it.
  item.StoragePath = Common::ConvertToUtf8(reader.GetItemPath());
  Resource resource;
  // The few reads of one object share one snapshot of the archive (inside the
  // run's hold when there is one, see ListingHolds).
  const HeldReads held = archiver.HoldReads();
  try {
    GetJsonFromArchiveReader(reader, archiver, item, sliceId, showDeleted, showChanges, resource);
  } catch (const Common::Error& error) {
    const std::shared_ptr<DataReader> data = reader.CreateReader();
    // The error goes on to the caller only if the item has properties and the code is not
    // kErrorItemQuery, the code a missing mandatory sub-object raises. Engine failures on a whole
    // object therefore still end the listing.
    if (data && data->HasProperties() && error.GetCode() != kErrorItemQuery) throw;
    CreateArchiveTracer(Common::ConvertToUtf8(archiver.GetArchiveId()))
        ->TraceError(Common::kTraceWarning, error, "Item '%s' is not a whole object: left out of the listing.",
                     item.StoragePath.c_str());
    return false;
  }
  const std::string& pathMapping = item.Mapped;
  SAFE_ASSERT(pathMapping.empty() || *pathMapping.rbegin() == '/');
  // Mapped is empty or ends with a slash, so "x/" and the id "7" give the prefix "x/7/", and an
  // empty Mapped gives "7/". The id is read from resource.data, so this has to precede the move
  // below.
  PrefixResourceLinks(pathMapping + GetEscapedObjectId(resource.data) + "/", resource);
  resources.push_back(std::move(resource));
  return true;
}

// Holds the archiver's reads across a run of a listing's objects, so that
// the run reads in one snapshot and begins one read transaction instead of
// one per object. A run ends after kObjectsPerRun objects and never spans
// the page: a commit of the archive waits for one run's reads at most, not
// for the whole page's.
class ListingHolds {
 public:
  explicit ListingHolds(ReadArchiver& archiver) : archiver_(archiver) {}
  // Before each object: ends a full run and begins the next.
  void BeforeObject() {
    if (inRun_ == kObjectsPerRun) {
      // The old hold is dropped before the next is taken. Assigning the new one directly would
      // make the two overlap and leave a waiting commit no gap between runs.
      held_ = HeldReads();
      inRun_ = 0;
    }
    // Takes a hold for the first object of a run only. Objects 1 to 16 share one; the 17th call
    // finds inRun_ at 16, resets it to 0 and takes the next.
    if (inRun_++ == 0) held_ = archiver_.HoldReads();
  }

 private:
  static constexpr std::size_t kObjectsPerRun = 16;
  ReadArchiver& archiver_;
  // A last run of fewer objects ends when this member is destroyed, at the end of the listing.
  HeldReads held_;
  std::size_t inRun_ = 0;
};

// The reader of a collection listing: the index folder `orderBy` selects, or
// the collection itself. Null when `orderBy` names no index and `lenient` is
// set; otherwise that raises 0x2A00044.
std::shared_ptr<ItemsReader> GetItemsReader(ReadArchiver& archiver, const std::string& storage, const SchemeItem& item,
                                            const std::string& orderBy, bool lenient, const PageOffset& offset,
                                            std::uint64_t sliceId, bool showDeleted, bool showChanges) {
  std::string listed = storage;
  const bool indexed = item.Indexes && !item.Indexes->empty();
  // Without orderBy the collection itself is listed. A lenient caller also gets the collection
  // when the item has no indexes at all, and null only when there are indexes but none matches; a
  // strict caller gets the error in both cases.
  if (!orderBy.empty() && (indexed || !lenient)) {
    std::shared_ptr<const Index> index = item.Indexes ? FindIndex(*item.Indexes, orderBy) : nullptr;
    if (!index) {
      if (lenient) return nullptr;
      throw Common::Error(kErrorIndexNotFound,
                          Common::FormatWithTwoArguments(
                              "Index for order_by parameter '{0}' not found for item at path '{1}'", orderBy, storage),
                          ERROR_LOCATION_AT("GetItemsReader", __LINE__));
    }
    // The index's Name takes the place of the last segment of the storage path; the rest of the
    // path stays.
    listed = ReplaceLastSegment(storage, index->Name);
  }
  return MakeReader(archiver, listed, kItemsReaderChildren, offset, sliceId, showDeleted, showChanges);
}

// The data reader of the reader's current item, which holds the binary.
std::shared_ptr<DataReader> GetBinaryData(const SchemeItem& item, const std::shared_ptr<ItemsReader>& reader) {
  // Takes a null reader as well as one that found nothing; both count as a missing item, and
  // CreateReader is not called on them.
  if (!reader || !reader->IsValid()) {
    throw Common::Error(kErrorItemQuery, Common::FormatWithArgument("Item '{0}' is not found", item.StoragePath),
                        ERROR_LOCATION_AT("GetBinary", __LINE__));
  }
  std::shared_ptr<DataReader> data = reader->CreateReader();
  if (!data) {
    throw Common::Error(kErrorItemQuery,
                        Common::FormatWithArgument("Failed to get DataReader for '{0}'", item.StoragePath),
                        ERROR_LOCATION_AT("GetBinary", __LINE__));
  }
  return data;
}

// Shared by GetJson and GetJsonData, so that both report a missing object with the same code and
// with the request path, not the storage path.
[[noreturn]] void ThrowObjectNotFound(const std::string& restPath) {
  throw Common::Error(kErrorObjectNotFound, Common::FormatWithArgument("Item '{0}' not found", restPath),
                      ERROR_LOCATION_AT("GetJson", __LINE__));
}

// Runs before the item's StreamId is used in each of the binary functions below.
void AssertBinaryType(const SchemeItem& item) {
  SAFE_ASSERT(item.Type == OBJECT_TYPE_BINARY || item.Type == OBJECT_TYPE_CHUNKS);
}

}  // namespace

// Reads at the reader's current position; path serves only the error text.
void GetPropertiesFromReader(ItemsReader& reader, const std::string& path, Json::Value& properties) {
  std::shared_ptr<DataReader> data = reader.CreateReader();
  if (!data) {
    throw Common::Error(kErrorItemQuery, Common::FormatWithArgument("Failed to get DataReader for '{0}'", path),
                        ERROR_LOCATION_AT("GetPropertiesFromReader", __LINE__));
  }
  data->ReadProperties(properties);
}

// item.StoragePath must be the path of the reader's current item. The links are built on an empty
// base, and callers add the prefix that fits their view. When this throws, resource may be partly
// filled and should be dropped.
void GetJsonFromArchiveReader(ItemsReader& reader, ReadArchiver& archiver, const SchemeItem& item,
                              std::uint64_t sliceId, bool showDeleted, bool showChanges, Resource& resource) {
  resource.deleted = reader.IsDeleted();
  resource.modified = reader.IsModified();
  GetPropertiesFromReader(reader, item.StoragePath, resource.data);
  // The raw JSON is moved out and handed in, and resource.data is filled again without the
  // embedded and referred members. The steps below rely on that: they take the object's id from
  // resource.data.
  ExtractSubObjects(resource, std::move(resource.data), item, false);
  const std::string query = BuildLinkQuery(showDeleted, showChanges);
  ApplyItemLinks(resource, std::string(), item.Collections, item.ObjectRefs, query);
  for (const auto& [name, subobject] : item.JsonSubobjects) {
    const std::string subPath = JoinItemPath(item.StoragePath, subobject.StoragePath);
    // Sub-objects are read without the deleted and changes flags, whatever the caller asked for;
    // the caller's flags reach only the query of the links.
    std::shared_ptr<ItemsReader> subReader = MakeSingleReader(archiver, subPath, sliceId, false, false);
    if (subReader->IsValid()) {
      // The entry is made only once the sub-object is found, so an absent optional one leaves no
      // empty resource behind.
      Resource& sub = resource.subResources[name];
      GetPropertiesFromReader(*subReader, subPath, sub.data);
      SetResourceLink(sub, JoinItemPath(GetEscapedObjectId(resource.data), subobject.StoragePath), query);
    } else if (subobject.Mandatory) {
      throw Common::Error(kErrorItemQuery, Common::FormatWithArgument("Json property '{0}' is not found", subPath),
                          ERROR_LOCATION_AT("GetJsonFromArchiveReader", __LINE__));
    }
  }
  ApplyBinariesLinks(resource, std::string(), item, false, query);
  LinkLinkedObjects(resource, item.Linked, query);
}

// Answers false, with resource untouched, only when there is no item at the path; failures while
// reading it are thrown.
bool ReadItemResource(ReadArchiver& archiver, const std::string& restPath, bool showDeleted, bool showChanges,
                      std::uint64_t sliceId, Resource& resource) {
  // The scheme is asked for by slice, since the path has to be resolved by the rules that slice
  // was written with.
  const SchemeItem item = GetItem(*archiver.GetScheme(sliceId), restPath);
  std::shared_ptr<ItemsReader> reader = MakeSingleReader(archiver, item.StoragePath, sliceId, showDeleted, showChanges);
  if (!reader->IsValid()) return false;
  GetJsonFromArchiveReader(*reader, archiver, item, sliceId, showDeleted, showChanges, resource);
  PrefixMappedLinks(item.Mapped, resource);
  return true;
}

void GetJson(ReadArchiver& archiver, const std::string& restPath, bool showDeleted, bool showChanges,
             std::uint64_t sliceId, Resource& resource) {
  if (!ReadItemResource(archiver, restPath, showDeleted, showChanges, sliceId, resource)) {
    ThrowObjectNotFound(restPath);
  }
}

Json::Value GetJsonData(ReadArchiver& archiver, const std::string& restPath, bool showDeleted, std::uint64_t sliceId) {
  const SchemeItem item = GetItem(*archiver.GetScheme(sliceId), restPath);
  // Sub-objects or a mapping need the full resource, of which only the data is kept. Other items
  // take the shorter way below, which reads the properties alone and builds no links.
  if (!item.JsonSubobjects.empty() || !item.Mapped.empty()) {
    Resource resource;
    GetJson(archiver, restPath, showDeleted, false, sliceId, resource);
    // A member of a local is not moved implicitly on return; without std::move the whole JSON tree
    // would be copied.
    return std::move(resource.data);
  }
  std::shared_ptr<ItemsReader> reader = MakeSingleReader(archiver, item.StoragePath, sliceId, showDeleted, false);
  if (!reader->IsValid()) ThrowObjectNotFound(restPath);
  Json::Value data;
  GetPropertiesFromReader(*reader, item.StoragePath, data);
  // As ExtractSubObjects: embedded and referred members are no members of the
  // object's own JSON.
  if (data.isObject()) {
    for (const std::string& name : item.Linked) data.removeMember(name);
    for (const std::string& name : item.ObjectRefs) data.removeMember(name);
  }
  return data;
}

// Reads through the first child found below the path and ignores any further ones; false when
// there is none.
bool ReadDeviceResource(ReadArchiver& archiver, const std::string& restPath, std::uint64_t sliceId,
                        Resource& resource) {
  const std::shared_ptr<ArchiveScheme> scheme = archiver.GetScheme(sliceId);
  const std::string storage = scheme->GetStoragePath(restPath);
  std::shared_ptr<ItemsReader> reader =
      MakeReader(archiver, storage, kItemsReaderChildren, PageOffset(), sliceId, false, false);
  if (!reader->IsValid()) return false;
  const SchemeItem item = GetItem(*scheme, restPath);
  if (item.Type == OBJECT_TYPE_DEVICE) {
    GetPropertiesFromReader(*reader, item.StoragePath, resource.data);
    resource.link = "/";
    // A device carries no collections of its own here: they are taken from the scheme's "mobile"
    // item and linked relative to "..".
    LinkCollections(resource, "..", GetItem(*scheme, "mobile").Collections, std::string());
    return true;
  }
  const std::string childPath = Common::ConvertToUtf8(reader->GetItemPath());
  // Turns the child's storage path back into a request path. With restPath "devices", storage
  // "st/devices" and child "st/devices/7", the tail "/7" gives "devices/7". The length test keeps
  // substr within the string and adds nothing when the child path is no longer than storage.
  const std::string objectPath = restPath + (childPath.size() > storage.size() ? childPath.substr(storage.size()) : "");
  const SchemeItem object = GetItem(*scheme, objectPath);
  GetJsonFromArchiveReader(*reader, archiver, object, sliceId, false, false, resource);
  PrefixResourceLinks(object.Mapped, resource);
  return true;
}

// offset is read as the start of the page and written as the start of the next; it comes back as a
// default PageOffset when the reader ends before the limit is reached. A limit of 0 clears
// resources and leaves offset as it was.
void ReadCollectionPage(ReadArchiver& archiver, const std::string& restPath, const std::string& orderBy,
                        bool showDeleted, bool showChanges, std::uint64_t sliceId, std::int32_t limit,
                        PageOffset& offset, std::vector<Resource>& resources) {
  resources.clear();
  if (limit == 0) return;
  const std::shared_ptr<ArchiveScheme> scheme = archiver.GetScheme(sliceId);
  const std::string storage = scheme->GetStoragePath(restPath);
  // The "1" stands for any object id: only the description common to the collection's objects is
  // wanted, and StoragePath is replaced for each object.
  SchemeItem item = GetItem(*scheme, restPath + "/1");
  PageOffset start = offset;
  start.pageSize = limit > 0 ? static_cast<std::uint32_t>(limit) : 0;
  std::shared_ptr<ItemsReader> reader =
      GetItemsReader(archiver, storage, item, orderBy, false, start, sliceId, showDeleted, showChanges);
  // Reset only after start has copied it, and after the reader was made: an unknown orderBy throws
  // with the caller's offset intact.
  offset = PageOffset();
  // Only a positive limit counts down: a negative one (INT32_MIN too) reads
  // every remaining object.
  std::uint32_t left = start.pageSize;
  ListingHolds holds(archiver);
  while (reader->IsValid()) {
    holds.BeforeObject();
    const bool listed = ReadListedResource(*reader, archiver, item, sliceId, showDeleted, showChanges, resources);
    // Moves on before the offset is taken, so that the next page begins with the first unread
    // object and does not repeat the last one.
    reader->MoveNext();
    // Skipped objects do not use up the limit. With a limit of 2 and the first object skipped,
    // left stays 2 and reaches 0 at the third. For an unlimited read left is 0 from the start and
    // this never ends the loop.
    if (listed && left != 0 && --left == 0) {
      reader->GetPageOffset(offset);
      return;
    }
  }
}

// Reads the whole collection without paging. Unlike ReadCollectionPage it is lenient: an orderBy
// that matches none of the item's indexes gives an empty result instead of an error.
void ReadCollectionResources(ReadArchiver& archiver, const std::string& restPath, const std::string& orderBy,
                             bool showDeleted, bool showChanges, std::uint64_t sliceId,
                             std::vector<Resource>& resources) {
  resources.clear();
  const std::shared_ptr<ArchiveScheme> scheme = archiver.GetScheme(sliceId);
  const std::string storage = scheme->GetStoragePath(restPath);
  SchemeItem item = GetItem(*scheme, restPath + "/1");
  std::shared_ptr<ItemsReader> reader =
      GetItemsReader(archiver, storage, item, orderBy, true, PageOffset(), sliceId, showDeleted, showChanges);
  if (!reader) return;
  ListingHolds holds(archiver);
  for (; reader->IsValid(); reader->MoveNext()) {
    holds.BeforeObject();
    (void)ReadListedResource(*reader, archiver, item, sliceId, showDeleted, showChanges, resources);
  }
}

// Raises an error for a missing item, where OpenStoredBinaryStream answers null.
std::unique_ptr<InputStream> OpenBinaryStream(ReadArchiver& archiver, const SchemeItem& item, std::uint64_t sliceId,
                                              const StreamRanges& ranges, std::shared_ptr<ItemsReader>& reader,
                                              bool showDeleted) {
  return OpenBinaryData(archiver, item, sliceId, reader, showDeleted)->GetReadStream(item.StreamId, ranges);
}

std::shared_ptr<DataReader> OpenBinaryData(ReadArchiver& archiver, const SchemeItem& item, std::uint64_t sliceId,
                                           std::shared_ptr<ItemsReader>& reader, bool showDeleted) {
  AssertBinaryType(item);
  // The caller's reader is replaced before the item is checked, so it is set even when the
  // not-found error follows.
  reader = MakeSingleReader(archiver, item.StoragePath, sliceId, showDeleted, false);
  return GetBinaryData(item, reader);
}

std::unique_ptr<InputStream> OpenStoredBinaryStream(ReadArchiver& archiver, const SchemeItem& item,
                                                    std::uint64_t sliceId, const StreamRanges& ranges,
                                                    std::shared_ptr<ItemsReader>& reader, bool showDeleted) {
  AssertBinaryType(item);
  reader = MakeSingleReader(archiver, item.StoragePath, sliceId, showDeleted, false);
  // A missing item and a null data reader both give null. An error thrown by CreateReader is
  // outside the try below and reaches the caller.
  const std::shared_ptr<DataReader> data = reader && reader->IsValid() ? reader->CreateReader() : nullptr;
  if (!data) return nullptr;
  try {
    return data->GetReadStream(item.StreamId, ranges);
  } catch (const Common::Error& error) {
    // Find decides: if it answers success the error goes on to the caller, otherwise the stream
    // counts as not available and the answer is null, as for a missing item.
    if (error.Find(kErrorLibraryNotFound).IsSuccess()) throw;
    return nullptr;
  }
}

// For a caller that already has a reader on the item: no new one is made, and a null or ended
// reader raises the not-found error.
std::unique_ptr<InputStream> GetBinary(const SchemeItem& item, const StreamRanges& ranges,
                                       const std::shared_ptr<ItemsReader>& reader) {
  AssertBinaryType(item);
  return GetBinaryData(item, reader)->GetReadStream(item.StreamId, ranges);
}

}  // namespace ArchiveServer::Scheme
