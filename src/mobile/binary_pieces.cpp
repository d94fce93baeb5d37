#include "mobile/binary_pieces.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

#include "archive/archived_objects.h"
#include "archive/item_path_utils.h"
#include "archive/items_reader.h"
#include "common/error.h"
#include "common/text_format.h"
#include "common/utf8.h"
#include "http/request_handler_utils.h"
#include "http/request_utils.h"
#include "mobile/binary_download.h"
#include "mobile/chunks.h"

namespace ArchiveServer::Handlers {

namespace {

constexpr char kSizeKey[] = "size";

Common::Error ObjectNotFound(const std::string& objectPath, const Common::ErrorLocation& location) {
  return Common::Error(Scheme::kErrorObjectNotFound, Common::FormatWithArgument("Item '{0}' not found", objectPath),
                       location);
}

// The item at the storage path as the open backup holds it; null when it
// holds none.
std::shared_ptr<ItemsReader> OpenHeldItem(ReadWriteArchiver& archiver, const std::string& storagePath) {
  SliceInfo opened;
  if (!archiver.FindOpenedSlice(opened)) return nullptr;
  std::shared_ptr<ItemsReader> reader = archiver.CreateItemsReader(
      Common::ConvertFromUtf8(storagePath), kItemsReaderSingle, PageOffset(), opened.id, -1, false, false);
  return reader && reader->IsValid() && !reader->IsDeleted() ? reader : nullptr;
}

// The object's properties; none when the open backup holds no such object.
std::optional<Json::Value> ReadHeldProperties(ReadWriteArchiver& archiver, const std::string& storagePath) {
  const std::shared_ptr<ItemsReader> reader = OpenHeldItem(archiver, storagePath);
  const std::shared_ptr<DataReader> data = reader ? reader->CreateReader() : nullptr;
  Json::Value properties;
  if (!data || !data->ReadPropertiesIfAny(properties)) return std::nullopt;
  return properties;
}

// The size of the stream as the open backup holds it (0 without one).
std::uint64_t HeldStreamSize(ReadWriteArchiver& archiver, const std::string& storagePath, std::uint8_t id) {
  const std::shared_ptr<ItemsReader> reader = OpenHeldItem(archiver, storagePath);
  const std::shared_ptr<DataReader> data = reader ? reader->CreateReader() : nullptr;
  if (!data) return 0;
  const std::vector<std::uint8_t> ids = data->GetStreamIds();
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) return 0;
  const std::unique_ptr<InputStream> stream = data->GetReadStream(id, StreamRanges());
  const std::uint64_t size = stream ? stream->GetSize() : 0;
  return size == InputStream::kUnknownSize ? 0 : size;
}

// The first range the binary misses, none when it is whole. With pieces
// noted in this backup they must cover [0, size) (size: the declared one,
// else the end of what was written); a stream this backup did not write
// must already have its declared size.
std::optional<StreamRange> FindMissingRange(ReadWriteArchiver& archiver, const SchemeItem& binary,
                                            const std::optional<std::uint64_t>& declared) {
  const std::optional<StreamRanges> written =
      archiver.GetWrittenRanges(Common::ConvertFromUtf8(binary.StoragePath), binary.StreamId);
  if (written) {
    const std::uint64_t size = declared ? *declared : written->empty() ? 0 : RangeEnd(written->back());
    return FindFirstGap(*written, size);
  }
  if (!declared || *declared == 0) return std::nullopt;
  const std::uint64_t held = HeldStreamSize(archiver, binary.StoragePath, binary.StreamId);
  if (held >= *declared) return std::nullopt;
  return StreamRange{held, *declared - held};
}

// Throws 0x2A00045 when the open backup does not hold the object, 0x2A00032
// when one of its binaries is not whole.
void CheckObjectCompletable(ReadWriteArchiver& archiver, const ArchiveScheme& scheme, const std::string& objectPath) {
  SchemeItem object;
  scheme.GetItemContent(objectPath, object);
  const std::optional<Json::Value> properties = ReadHeldProperties(archiver, object.StoragePath);
  if (!properties) throw ObjectNotFound(objectPath, ERROR_LOCATION_AT("CheckObjectsCompletable", __LINE__));
  for (const auto& [key, subobject] : object.BinarySubobjects) {
    SchemeItem binary;
    scheme.GetItemContent(objectPath + "/" + key, binary);
    // The chunks entry describes the binary it names; that one is checked.
    if (binary.Type != OBJECT_TYPE_BINARY) continue;
    const std::optional<StreamRange> missing =
        FindMissingRange(archiver, binary, GetDeclaredBinarySize(*properties, key));
    if (!missing) continue;
    throw Common::Error(
        kErrorBinaryIncomplete,
        Common::FormatPlaceholders("Binary '{0}' of item '{1}' is not complete: missing offset={2}&size={3}",
                                   {key, objectPath, std::to_string(missing->offset), std::to_string(missing->length)}),
        ERROR_LOCATION_AT("CheckObjectsCompletable", __LINE__));
  }
}

Common::Error RangeBeyondBinary(const char* function, int line) {
  return Common::Error(kErrorRangeBeyondBinary, "The given 'size/offset' range is bigger than binary size",
                       ERROR_LOCATION_AT(function, line));
}

}  // namespace

BinaryOwner FindBinaryOwner(ReadWriteArchiver& archiver, const ArchiveScheme& scheme, const std::string& binaryPath) {
  // The owner is the longest leading part of the path whose object has the
  // rest as a binary key.
  std::string objectPath = binaryPath;
  std::string key;
  for (std::size_t slash = objectPath.rfind('/'); slash != std::string::npos; slash = objectPath.rfind('/')) {
    key = JoinItemPath(objectPath.substr(slash + 1), key);
    objectPath.resize(slash);
    // A part of a binary key ("content" of "content/body") is no path of its
    // own: the lookup says so without raising, since every upload of a binary
    // meets one.
    SchemeItem object;
    bool found = false;
    try {
      found = scheme.FindItemContent(objectPath, object);
    } catch (const Common::Error&) {
      // a malformed node of the scheme: no owner here either
    }
    if (!found || object.Type != OBJECT_TYPE_JSON || object.BinarySubobjects.count(key) == 0) continue;
    std::optional<Json::Value> properties = ReadHeldProperties(archiver, object.StoragePath);
    if (!properties) throw ObjectNotFound(objectPath, ERROR_LOCATION_AT("FindBinaryOwner", __LINE__));
    return BinaryOwner{objectPath, key, std::move(*properties)};
  }
  throw ObjectNotFound(binaryPath, ERROR_LOCATION_AT("FindBinaryOwner", __LINE__));
}

void CheckCollectionOwnerHeld(ReadWriteArchiver& archiver, const ArchiveScheme& scheme,
                              const std::string& collectionPath) {
  // The owner is an object of a collection: "mobile/photos/P1" owns
  // "mobile/photos/P1/assets"; a top-level collection ("mobile/photos") has
  // none.
  const std::size_t slash = collectionPath.rfind('/');
  const std::size_t ownerSlash = slash == std::string::npos ? slash : collectionPath.rfind('/', slash - 1);
  if (ownerSlash == std::string::npos) return;
  const std::string ownerPath = collectionPath.substr(0, slash);
  SchemeItem owner;
  SchemeItem ownerCollection;
  try {
    scheme.GetItemContent(ownerPath, owner);
    scheme.GetItemContent(collectionPath.substr(0, ownerSlash), ownerCollection);
  } catch (const Common::Error&) {
    return;
  }
  if (ownerCollection.Type != OBJECT_TYPE_COLLECTION || owner.Type != OBJECT_TYPE_JSON ||
      ReadHeldProperties(archiver, owner.StoragePath)) {
    return;
  }
  throw ObjectNotFound(ownerPath, ERROR_LOCATION_AT("CheckCollectionOwnerHeld", __LINE__));
}

std::optional<std::uint64_t> GetDeclaredBinarySize(const Json::Value& properties, const std::string& key) {
  // The member that holds the binary's link: the key without its last part.
  std::string rest = key;
  const std::size_t last = rest.rfind('/');
  if (last == std::string::npos) return std::nullopt;
  rest.resize(last);
  const Json::Value* member = &properties;
  while (!rest.empty()) {
    const std::string name = SplitFirstSegment(rest, '/');
    if (!member->isObject()) return std::nullopt;
    member = member->find(name.data(), name.data() + name.size());
    if (member == nullptr) return std::nullopt;
  }
  if (!member->isObject()) return std::nullopt;
  const Json::Value* size = member->find(kSizeKey, kSizeKey + sizeof(kSizeKey) - 1);
  if (size == nullptr || !size->isUInt64()) return std::nullopt;
  return size->asUInt64();
}

StreamRange GetPieceRange(const Http::UriQuery& query, std::uint64_t bodyLength,
                          const std::optional<std::uint64_t>& declared) {
  StreamRanges ranges;
  GetByteRangesFromRequest(query, ranges);
  const StreamRange piece{ranges.empty() ? 0 : ranges.front().offset, bodyLength};
  if (!Http::GetQueryParameter(query, kSizeKey).empty() && ranges.front().length != bodyLength) {
    throw RangeBeyondBinary("GetPieceRange", __LINE__);
  }
  if (piece.offset > std::numeric_limits<std::uint64_t>::max() - piece.length)
    throw RangeBeyondBinary("GetPieceRange", __LINE__);
  if (declared && piece.offset + piece.length > *declared) throw RangeBeyondBinary("GetPieceRange", __LINE__);
  return piece;
}

void CheckTruncateSize(std::uint64_t size, const std::optional<std::uint64_t>& declared) {
  if (declared && size > *declared) throw RangeBeyondBinary("CheckTruncateSize", __LINE__);
}

void CheckObjectsCompletable(ReadWriteArchiver& archiver, const ArchiveScheme& scheme, const std::string& itemPath,
                             const SchemeItem& item, const Json::Value& body) {
  if (item.Type == OBJECT_TYPE_JSON) {
    CheckObjectCompletable(archiver, scheme, itemPath);
    return;
  }
  if (item.Type != OBJECT_TYPE_COLLECTION && item.Type != OBJECT_TYPE_DEVICE) return;
  const auto check = [&](const Json::Value& element) {
    const std::string id = element.isObject() ? Http::GetEscapedItemId(element) : std::string();
    if (!id.empty()) CheckObjectCompletable(archiver, scheme, itemPath + "/" + id);
  };
  if (body.isArray()) {
    for (const Json::Value& element : body) check(element);
  } else {
    check(body);
  }
}

}  // namespace ArchiveServer::Handlers
