/*
 * Turns writes on REST paths into archiver commands. PutJson and PutJsonCollection look the path
 * up in the backup's scheme and hand each object to StoreJsonObject, which wraps the received JSON
 * in a JsonDataReader, trims the answer, works out the index changes, sends the command through
 * BackupEntity and puts the links on the answer last. BackupBinary reaches BackupEntity too, with
 * streams. CheckJsonWrite is not called by these writers: a caller who wants its checks runs it
 * before them. HardLink turns a relative link into two storage paths and calls the archiver
 * directly.
 */
#include "archive/object_mapping.h"

#include <json/value.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "archive/archive_errors.h"
#include "archive/archived_objects.h"
#include "archive/indexing_utils.h"
#include "archive/item_path_utils.h"
#include "archive/resource_links.h"
#include "common/safe_assert.h"
#include "common/text_format.h"
#include "common/utf8.h"
#include "http/escape_item_id.h"
#include "http/json_type_error.h"
#include "http/request_utils.h"

namespace ArchiveServer::Scheme {

namespace {

// A data reader over one JSON value held by copy: properties only, no streams.
class JsonDataReader final : public DataReader {
 public:
  explicit JsonDataReader(Json::Value value) : value_(std::move(value)) {}

  void ReadProperties(Json::Value& properties) override { properties = value_; }
  // Points into this reader, so it is good only while the reader lives. value_ is const, so the
  // pointed-to JSON does not change meanwhile.
  const Json::Value* HeldProperties() override { return &value_; }
  std::vector<std::uint8_t> GetStreamIds() override { return {}; }
  StreamRanges GetStreamRanges(std::uint8_t /*id*/) override { return {}; }
  std::pair<std::uint64_t, std::uint64_t> GetMemoryUsage() override {
    const Http::Statistics::MemorySize size = EstimateJsonMemory(value_);
    return {size.allocated, size.data};
  }
  std::unique_ptr<InputStream> GetReadStream(std::uint8_t /*id*/, const StreamRanges& /*ranges*/) override {
    return nullptr;
  }

 private:
  const Json::Value value_;
};

using EntryPaths = std::shared_ptr<std::vector<std::string>>;

SchemeItem GetItem(const ArchiveScheme& scheme, const std::string& restPath) {
  SchemeItem item;
  scheme.GetItemContent(restPath, item);
  return item;
}

std::shared_ptr<ItemsReader> MakeSingleReader(ReadWriteArchiver& archiver, const std::string& path,
                                              std::uint64_t sliceId) {
  // Asks for neither deleted items nor changes (the two false). An item that is not there gives a
  // reader that is not valid, so callers test IsValid before they read from it.
  return archiver.CreateItemsReader(Common::ConvertFromUtf8(path), kItemsReaderSingle, PageOffset(), sliceId, -1, false,
                                    false);
}

// The properties of the object as the open backup holds it now.
Json::Value GetPropertiesFromStoragePath(ReadWriteArchiver& archiver, const std::string& storagePath,
                                         std::uint64_t sliceId) {
  std::shared_ptr<ItemsReader> reader = MakeSingleReader(archiver, storagePath, sliceId);
  if (!reader->IsValid()) {
    throw Common::Error(kErrorItemQuery, Common::FormatWithArgument("Json property '{0}' is not found", storagePath),
                        ERROR_LOCATION_AT("GetPropertiesFromStoragePath", __LINE__));
  }
  Json::Value properties;
  GetPropertiesFromReader(*reader, storagePath, properties);
  return properties;
}

// The index entries of the object's previous version that the open backup
// still holds.
std::vector<std::string> FindStaleEntries(ReadWriteArchiver& archiver, const std::string& storagePath,
                                          const SchemeItem& item, std::uint64_t sliceId) {
  std::vector<std::string> stale;
  // Slice 0 has no predecessor, and sliceId - 1 below would wrap around. kNoSliceId says that no
  // slice is open, so there is nothing to compare with.
  if (sliceId == 0 || sliceId == kNoSliceId) return stale;
  std::shared_ptr<ItemsReader> previous = MakeSingleReader(archiver, storagePath, sliceId - 1);
  if (!previous->IsValid() || previous->IsDeleted()) return stale;
  Json::Value properties;
  GetPropertiesFromReader(*previous, storagePath, properties);
  // The old keys must come from the old properties: an object whose indexed time changed still has
  // its entry under the former time, which the new JSON cannot tell.
  const EntryPaths old = MakeIndexItemPaths(storagePath, item, properties);
  if (!old) return stale;
  for (const std::string& entry : *old) {
    // An entry that is already gone from the open slice is left out, so it is not deleted a second
    // time.
    if (MakeSingleReader(archiver, entry, sliceId)->IsValid()) stale.push_back(entry);
  }
  return stale;
}

Common::Error MakeLinkPathError(const std::string& itemPath, const std::string& relativePath,
                                const Common::ErrorLocation& location) {
  return Common::Error(kErrorHardLinkRequest,
                       Common::FormatWithTwoArguments("Failed to generate absolute hardlink path from the given path "
                                                      "'{0}' and relative link path '{1}'",
                                                      itemPath, relativePath),
                       location);
}

// True when every segment of the path names an item: no empty, "." or ".."
// segment, so the path stays inside the archive's item tree.
bool StaysInItemTree(const std::string& path) {
  std::string rest = path;
  // The body runs at least once, so an empty path is tested too and refused for its empty segment.
  // "a//b" fails in the same way on its middle segment.
  do {
    const std::string segment = SplitFirstSegment(rest, '/');
    if (segment.empty() || segment == "." || segment == "..") return false;
  } while (!rest.empty());
  return true;
}

}  // namespace

Http::Statistics::MemorySize EstimateJsonMemory(const Json::Value& value) {
  // Each value costs 32 bytes for its node, and text and member names count in both sums. For
  // {"k": "ab"}: 32 + 48 + 16 = 96 for the object, 32 + 2 for the string and 1 for the name, so
  // 131 allocated and 2 + 1 = 3 of data.
  Http::Statistics::MemorySize size{32, 0};
  switch (value.type()) {
    case Json::intValue:
    case Json::uintValue:
    case Json::booleanValue: size.data += 4; break;
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      // The pointer form gives the length without copying the text, and counts bytes behind an
      // embedded NUL as well.
      value.getString(&begin, &end);
      size.AddBytes(static_cast<std::uint64_t>(end - begin));
      break;
    }
    case Json::arrayValue:
    case Json::objectValue:
      size.allocated += 48 * static_cast<std::uint64_t>(value.size()) + 16;
      for (auto it = value.begin(); it != value.end(); ++it) {
        size.Add(EstimateJsonMemory(*it));
        if (value.isObject()) size.AddBytes(it.name().size());
      }
      break;
    // Null and real numbers add nothing to the 32 bytes of their node.
    default: break;
  }
  return size;
}

void BackupEntity(ReadWriteArchiver& archiver, std::uint32_t command, const Common::UString& path,
                  const std::shared_ptr<DataReader>& reader, bool complete) {
  // The command is a plain number, so values outside BackupCommand can arrive and end in the
  // default branch. Delete, Complete and Link do not touch the reader, which may be null for them.
  switch (command) {
    case kBackupPut: archiver.Put(path, reader, complete); return;
    case kBackupUpdate: archiver.Update(path, reader, complete); return;
    case kBackupDelete: archiver.Delete(path); return;
    case kBackupDeleteStream: archiver.DeleteStream(path, reader); return;
    // The reader given here has null properties and no streams, so the call brings nothing new but
    // the complete flag.
    case kBackupComplete: archiver.Put(path, std::make_shared<JsonDataReader>(Json::Value()), true); return;
    case kBackupLink: {
      SliceInfo last;
      // Without a last slice the id is set to kNoSliceId, so Link never gets whatever a failed
      // search left in it.
      if (!archiver.FindLastSlice(last)) last.id = kNoSliceId;
      archiver.Link(path, last.id);
      return;
    }
    default:
      throw Common::Error(kErrorUnknownCommand,
                          Common::FormatWithArgument("Unknown backup command: {0}", std::to_string(command)),
                          ERROR_LOCATION_AT("BackupEntity", __LINE__));
  }
}

std::string GetBinaryItemPath(const SchemeItem& item) {
  // A binary has no item of its own: StoragePath is the item of its object, and the stream id
  // tells the streams of that item apart.
  SAFE_ASSERT(item.Type == OBJECT_TYPE_BINARY || item.Type == OBJECT_TYPE_CHUNKS);
  return item.StoragePath;
}

void BackupBinary(ReadWriteArchiver& archiver, const SchemeItem& item, std::uint32_t command,
                  const std::shared_ptr<DataReader>& reader) {
  BackupEntity(archiver, command, Common::ConvertFromUtf8(GetBinaryItemPath(item)), reader, false);
}

void PutJson(ReadWriteArchiver& archiver, const std::string& restPath, std::uint32_t command, Resource& resource) {
  const SchemeItem item = GetItem(*archiver.GetBackupScheme(), restPath);
  if (!item.JsonSubobjects.empty()) {
    throw Common::Error(kErrorSubobjectsNotSingle,
                        Common::FormatWithArgument("Json object must be single for path '{0}'", restPath),
                        ERROR_LOCATION_AT("PutJson", __LINE__));
  }
  StoreJsonObject(archiver, item.StoragePath, command, item.Id, resource, item);
}

std::string GetEscapedResourceId(const Resource& resource) { return Http::GetEscapedItemId(resource.data); }

void PutJsonCollection(ReadWriteArchiver& archiver, const std::string& restPath, std::uint32_t command,
                       const ItemIdFunction& getId, std::vector<Resource>& resources) {
  if (resources.empty()) {
    throw Common::Error(kErrorEmptyCollection,
                        "Can not put empty collection:", ERROR_LOCATION_AT("PutJsonCollection", __LINE__));
  }
  const std::shared_ptr<ArchiveScheme> scheme = archiver.GetBackupScheme();
  SchemeItem record;
  scheme->GetItemContent(restPath, record);
  // Taken now, because the next lookup reuses record for a member of the collection.
  const ObjectType type = record.Type;
  scheme->GetItemContent(restPath + "/1", record);
  const std::string prefix =
      record.StoragePath.substr(0, record.StoragePath.size() - std::min<std::size_t>(2, record.StoragePath.size()));
  for (Resource& resource : resources) {
    // Read before StoreJsonObject takes the resource's data apart.
    const std::string id = getId(resource);
    if (id.empty()) {
      throw Common::Error(kErrorMissingId, "Item does not contain \"id\" field.",
                          ERROR_LOCATION_AT("PutJsonCollection", __LINE__));
    }
    record.Id = id;
    StoreJsonObject(archiver, JoinItemPath(prefix, id), command, id, resource, record);
    if (type == OBJECT_TYPE_DEVICE) {
      // The top-level collections lie beside the device, so their links climb one step with "..",
      // as in "../calendars/".
      LinkCollections(resource, "..", GetItem(*scheme, "mobile").Collections, std::string());
    }
  }
  if (command == kBackupComplete && resources.size() > 1) resources.clear();
}

void CheckJsonWrite(const ArchiveScheme& scheme, const std::string& restPath, const SchemeItem& item,
                    const Json::Value& body) {
  const auto checkObject = [](const Json::Value& value) {
    if (!value.isNull() && !value.isObject()) {
      throw Http::MakeJsonTypeError(ERROR_LOCATION_AT("CheckJsonWrite", __LINE__), value.type(), Json::objectValue);
    }
  };
  // Null passes and has no members to look at. find returns null for an absent member instead of
  // adding one, so the body stays as it was received.
  const auto check = [&](const Json::Value& object, const SchemeItem& described) {
    checkObject(object);
    if (!object.isObject()) return;
    for (const auto* names : {&described.Linked, &described.ObjectRefs}) {
      for (const std::string& name : *names) {
        const Json::Value* member = object.find(name.data(), name.data() + name.size());
        if (member != nullptr) checkObject(*member);
      }
    }
  };
  if (item.Type == OBJECT_TYPE_JSON) {
    check(body, item);
    return;
  }
  if (item.Type != OBJECT_TYPE_COLLECTION && item.Type != OBJECT_TYPE_DEVICE) return;
  // Any id would do here: "1" only selects the scheme's description of a member.
  SchemeItem member;
  scheme.GetItemContent(restPath + "/1", member);
  if (body.isArray() && item.Type == OBJECT_TYPE_COLLECTION) {
    for (const Json::Value& element : body) check(element, member);
  } else if (body.isObject()) {
    check(body, member);
  }
}

void StoreJsonObject(ReadWriteArchiver& archiver, const std::string& storagePath, std::uint32_t command,
                     const std::string& linkBase, Resource& resource, const SchemeItem& item) {
  // The reader keeps the whole object; the resource keeps it without its
  // sub-objects, moved back into it rather than copied.
  auto reader = std::make_shared<JsonDataReader>(resource.data);
  // An object with sub-objects is not finished by its own JSON, since their items or streams may
  // follow in later commands. It is then written as incomplete until kBackupComplete arrives.
  const bool complete = item.JsonSubobjects.empty() && item.BinarySubobjects.empty();
  ExtractSubObjects(resource, std::move(resource.data), item, complete || command == kBackupPut);

  // Index upkeep. Every check and read happens before the first entry is
  // deleted, so a refused command leaves the index as it was.
  EntryPaths entries;
  std::vector<std::string> stale;
  if (item.Indexes) {
    SliceInfo opened;
    if (!archiver.FindOpenedSlice(opened)) opened.id = kNoSliceId;
    if (command == kBackupDelete || command == kBackupComplete) {
      // A delete or complete request may carry nothing but the id, so the keys are made from the
      // stored properties. The read throws when the open backup lacks the object, which stops the
      // command before any entry is deleted.
      entries = MakeIndexItemPaths(storagePath, item, GetPropertiesFromStoragePath(archiver, storagePath, opened.id));
    } else if (command == kBackupPut && complete) {
      // A put brings the new values itself, so its keys come from the request, already without the
      // extracted sub-objects.
      entries = MakeIndexItemPaths(storagePath, item, resource.data);
    }
    if ((complete && command != kBackupDelete) || command == kBackupComplete) {
      stale = FindStaleEntries(archiver, storagePath, item, opened.id);
    }
  }
  // The stale entries go before the new ones are linked. When the key did not change, the same
  // path is in both lists: it is deleted here and made again below, while the other order would
  // remove the fresh entry.
  for (const std::string& entry : stale) archiver.Delete(Common::ConvertFromUtf8(entry));

  BackupEntity(archiver, command, Common::ConvertFromUtf8(storagePath), reader, complete);

  if (entries) {
    if (command == kBackupComplete || (command == kBackupPut && complete)) {
      // The entries are links to the item at storagePath, so they follow the command that writes
      // or completes it.
      archiver.HardLink(Common::ConvertFromUtf8(storagePath), std::make_unique<LinkList>(*entries), true);
    } else if (command == kBackupDelete) {
      // These paths were worked out above, while the object's properties could still be read.
      for (const std::string& entry : *entries) archiver.Delete(Common::ConvertFromUtf8(entry));
    }
  }

  // Reached only when the archiver took the command. If something above throws, the resource is
  // left without its links and possibly already without its sub-objects, so it is no answer.
  ApplyItemLinks(resource, linkBase, item.Collections, item.ObjectRefs, std::string());
  ApplyBinariesLinks(resource, linkBase, item, false, std::string());
  LinkLinkedObjects(resource, item.Linked, std::string());
}

void HardLink(ReadWriteArchiver& archiver, const std::string& itemPath, const Json::Value& request) {
  static constexpr std::string_view kLinkKey = "link";
  const Json::Value* link =
      request.isObject() ? request.find(kLinkKey.data(), kLinkKey.data() + kLinkKey.size()) : nullptr;
  if (link == nullptr) {
    throw Common::Error(kErrorHardLinkRequest, "Failed to extract relative link from provided json",
                        ERROR_LOCATION_AT("ParseItemLinkingRequest", __LINE__));
  }
  // The member is there but is no text: this is reported as a JSON type error, not as
  // kErrorHardLinkRequest.
  if (!link->isString()) throw Http::MakeJsonTypeError(ERROR_LOCATION, link->type(), Json::stringValue);
  std::string relativePath = link->asString();
  Http::RemoveTrailingSlash(relativePath);
  if (!relativePath.empty()) SAFE_ASSERT(relativePath[relativePath.size() - 1] != '/');
  const std::size_t lastSlash = relativePath.rfind('/');
  if (lastSlash == std::string::npos) {
    throw Common::Error(kErrorHardLinkRequest,
                        Common::FormatWithTwoArguments("Failed to generate absolute hardlink path from the given path "
                                                       "'{0}' and relative link path '{1}' item id not provided",
                                                       itemPath, relativePath),
                        ERROR_LOCATION_AT("ParseItemLinkingRequest", __LINE__));
  }
  // Storage paths hold escaped ids, so the id is escaped here and a request may name "x y" as the
  // client knows it. The folder part of the link is used as given.
  const std::string id = Http::EscapeItemId(relativePath.substr(lastSlash + 1));

  // The item path is the folder the link is relative to: each ".." climbs one
  // of its segments.
  std::string folder = itemPath;
  Http::RemoveTrailingSlash(folder);
  std::size_t end = folder.size();
  std::size_t skip = 0;
  for (std::size_t up = relativePath.find(".."); up != std::string::npos; up = relativePath.find("..", up + 3)) {
    // With end at 0, end - 1 would wrap to npos and rfind would search the whole folder again, so
    // this case counts as having no slash left.
    const std::size_t slash = end == 0 ? std::string::npos : folder.rfind('/', end - 1);
    if (slash == std::string::npos) {
      throw MakeLinkPathError(itemPath, relativePath, ERROR_LOCATION_AT("ParseItemLinkingRequest", __LINE__));
    }
    end = slash;
    skip += 3;
  }
  // From "photos/P1/albums/A1/assets" the link "../../../assets/X1" climbs three segments to
  // "photos/P1" and skips 9 characters. The rest before the last slash is "assets", so the target
  // is "photos/P1/assets/X1" and the entry "photos/P1/albums/A1/assets/X1".
  const std::string relativeFolder = skip < lastSlash ? relativePath.substr(skip, lastSlash - skip) : std::string();
  const std::string target = JoinItemPath(JoinItemPath(folder.substr(0, end), relativeFolder), id);
  const std::string entry = JoinItemPath(folder, id);
  // Climbing too far was refused above; this catches what the parts themselves still hold, such as
  // an id of ".." or an empty segment, before the archiver sees either path.
  if (!StaysInItemTree(target) || !StaysInItemTree(entry)) {
    throw MakeLinkPathError(itemPath, relativePath, ERROR_LOCATION_AT("ParseItemLinkingRequest", __LINE__));
  }
  archiver.HardLink(Common::ConvertFromUtf8(target), std::make_unique<LinkList>(LinkList{entry}), false);
}

}  // namespace ArchiveServer::Scheme
