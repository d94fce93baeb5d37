#include "mobile/category_tree.h"

#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "archive/archive_scheme.h"
#include "archive/archived_objects.h"
#include "archive/items_reader.h"
#include "archive/read_archiver.h"
#include "common/error.h"
#include "common/text_format.h"
#include "common/utf8.h"
#include "http/error_response.h"
#include "http/hypermedia_resource.h"
#include "http/hypermedia_serializer.h"
#include "http/request_utils.h"
#include "mobile/device_metadata.h"

namespace Http {
namespace {

constexpr char kMobile[] = "mobile";
// The path segment that may stand between the archive segment and the
// category.
constexpr char kMobileSegment[] = "/mobile";
constexpr std::size_t kMobileSegmentLength = sizeof(kMobileSegment) - 1;

// The categories in the order of their "possibleResources" bits.
constexpr std::array<const char*, 6> kCategoryBits = {"contacts",  "photos",     "videos",
                                                      "calendars", "remainders", "messages"};

// What a category lists. `collection` is the collection read below every
// container at the category level (empty: the category is not listed there),
// `subCollection` the one appended below a container at deeper levels, and
// `storage` the category whose archive data the category shares.
struct CategoryInfo {
  std::string collection;
  std::string subCollection;
  std::string storage;
};

CategoryInfo GetCategoryInfo(const std::string& category) {
  if (category == "contacts") return {"contacts", "", "contacts"};
  if (category == "photos") return {"assets", "", "photos"};
  if (category == "videos") return {"assets", "", "photos"};
  if (category == "calendars") return {"calendars", "calendars", "calendars"};
  if (category == "remainders") return {"calendars", "", "calendars"};
  if (category == "messages") return {"threads", "messages", "messages"};
  return {"", "", category};
}

class ItemFilter {
 public:
  virtual ~ItemFilter() = default;
  // May add members to the item (see CalendarEntityFilter).
  virtual bool Match(Json::Value& item) const = 0;
};

class NoFilter final : public ItemFilter {
 public:
  bool Match(Json::Value&) const override { return true; }
};

// Media assets of one kind: 1 photos, 2 videos. An absent "kind" reads 0; a
// kind that is not an integer matches no wanted kind.
class MediaFilter final : public ItemFilter {
 public:
  explicit MediaFilter(int kind) : kind_(kind) {}
  bool Match(Json::Value& item) const override {
    const Json::Value& kind = std::as_const(item)["kind"];
    if (kind.isNull()) return kind_ == 0;
    return kind.isInt() && kind.asInt() == kind_;
  }

 private:
  const int kind_;
};

// Calendars of one entity type ("metadata"."AllowedEntityTypes"): 1
// calendars, 2 reminders. A calendar that does not say counts as type 1.
// Looking at "metadata" adds it as null to an item without it, so such a
// calendar is listed with "metadata": null.
class CalendarEntityFilter final : public ItemFilter {
 public:
  explicit CalendarEntityFilter(int type) : type_(type) {}
  bool Match(Json::Value& item) const override {
    const Json::Value& metadata = item["metadata"];
    const bool stated = metadata.isObject() && metadata.isMember("AllowedEntityTypes");
    if (!stated && type_ == 1) return true;
    if (!stated) return false;
    const Json::Value& type = metadata["AllowedEntityTypes"];
    return type.isInt() && type.asInt() == type_;
  }

 private:
  const int type_;
};

std::unique_ptr<ItemFilter> MakeFilter(const std::string& category) {
  if (category == "photos") return std::make_unique<MediaFilter>(1);
  if (category == "videos") return std::make_unique<MediaFilter>(2);
  if (category == "calendars") return std::make_unique<CalendarEntityFilter>(1);
  if (category == "remainders") return std::make_unique<CalendarEntityFilter>(2);
  return std::make_unique<NoFilter>();
}

// Rewrites a listed item's "id" into a tree path below `prefix`.
class MobileTreeProcessor {
 public:
  explicit MobileTreeProcessor(std::string prefix) : prefix_(std::move(prefix)) {}
  void ProcessItem(const std::string& escapedId, Json::Value& item) const { item["id"] = prefix_ + "/" + escapedId; }

 private:
  const std::string prefix_;
};

// Appends the items of the collection at the REST path that the filter
// matches, in the flat layout whatever the request's API version, each with
// its id rewritten by the processor.
void ReadTreeItems(ArchiveServer::ReadArchiver& archiver, const std::string& restPath, std::int64_t slice,
                   bool showChanges, const ItemFilter& filter, const MobileTreeProcessor& processor,
                   Json::Value& list) {
  std::vector<Hypermedia::Resource> resources;
  ArchiveServer::Scheme::ReadCollectionResources(archiver, restPath, std::string(), false, showChanges,
                                                 static_cast<std::uint64_t>(slice), resources);
  Json::Value items;
  Hypermedia::SerializeResourcesAsArray(2, resources, items);
  for (Json::Value& item : items) {
    if (!filter.Match(item)) continue;
    processor.ProcessItem(GetEscapedItemId(item), item);
    list.append(std::move(item));
  }
}

// The members a client shows a node with, by the collection it came from.
void DecorateTreeNodes(Json::Value& list, const std::string& collection) {
  for (Json::Value& node : list) {
    const std::string id = node["id"].asString();
    node["type"] = collection;
    if (collection == "contacts") {
      if (node.isMember("image")) node["icon"] = id + "/image/body";
      node["content"] = id + "/vcard/body";
    } else if (collection == "photos" || collection == "videos") {
      node["contentMeta"] = node.get("content", Json::Value());
      node["icon"] = id + "/thumbnail/body";
      node["content"] = id + "/content/body";
    } else if (collection == "threads") {
      node["hasChildren"] = true;
    }
  }
}

Json::Value MakeCategoryNode(const std::string& category) {
  Json::Value node(Json::objectValue);
  node["id"] = category;
  node["name"] = category;
  node["hasChildren"] = true;
  return node;
}

Json::Value ListCategories(ArchiveServer::ReadArchiver& archiver, std::int64_t slice) {
  Hypermedia::Resource device;
  GetDeviceItem(archiver, static_cast<std::uint64_t>(slice), device);
  const Json::Value& resources =
      device.data.isObject() ? device.data["possibleResources"] : Json::Value::nullSingleton();
  std::uint64_t bits = 0;
  if (resources.type() == Json::intValue) bits = static_cast<std::uint64_t>(resources.asInt64());
  if (resources.type() == Json::uintValue) bits = resources.asUInt64();
  Json::Value list;
  for (std::size_t bit = 0; bit < kCategoryBits.size(); ++bit) {
    if (bits & (std::uint64_t{1} << bit)) list.append(MakeCategoryNode(kCategoryBits[bit]));
  }
  return list;
}

// Every item of the category's collection below each container of its
// storage category.
Json::Value ListCategory(ArchiveServer::ReadArchiver& archiver, std::int64_t slice, const CategoryInfo& info,
                         const ItemFilter& filter, bool showChanges) {
  Json::Value list(Json::arrayValue);
  const std::shared_ptr<ArchiveServer::ItemsReader> containers = archiver.CreateItemsReader(
      Common::ConvertFromUtf8(info.storage), ArchiveServer::kItemsReaderChildren, ArchiveServer::PageOffset(),
      static_cast<std::uint64_t>(slice), -1, false, showChanges);
  for (; containers && containers->IsValid(); containers->MoveNext()) {
    const std::string path =
        std::string(kMobile) + "/" + Common::ConvertToUtf8(containers->GetItemPath()) + "/" + info.collection;
    // Messages are browsed further through the tree; the other items are
    // read through the data route.
    const std::string prefix = info.storage == "messages" ? path : "data/" + path;
    ReadTreeItems(archiver, path, slice, showChanges, filter, MobileTreeProcessor(prefix), list);
  }
  return list;
}

// A deeper level names a collection of the backup's scheme; any other path
// names nothing that could exist: 0x2A00045, answered 404, with the scheme's
// own error as its reason.
void CheckTreeCollection(ArchiveServer::ReadArchiver& archiver, std::int64_t slice, const std::string& restPath) {
  const std::shared_ptr<ArchiveServer::ArchiveScheme> scheme = archiver.GetScheme(static_cast<std::uint64_t>(slice));
  Common::Error notFound(kErrorItemNotFound, Common::FormatWithArgument("Item '{0}' not found", restPath),
                         ERROR_LOCATION);
  ArchiveServer::SchemeItem item;
  try {
    scheme->GetItemContent(restPath, item);
  } catch (const Common::Error& error) {
    notFound.AddReason(error);
    throw notFound;
  }
  if (item.Type != ArchiveServer::OBJECT_TYPE_COLLECTION) throw notFound;
}

}  // namespace

std::string GetTreeArchiveName(const std::string& treePath) {
  const std::size_t slash = treePath.find('/');
  if (slash == std::string::npos) return std::string();
  const std::string first = treePath.substr(0, slash);
  if (first.rfind("phm.", 0) != 0) return first;
  const std::size_t at = first.find('@');
  if (at == std::string::npos) return first;
  const std::size_t dot = first.find('.', at + 1);
  if (dot == std::string::npos) return first;
  return first.substr(at + 1, dot - at - 1);
}

TreeLevel GetTreeLevel(const std::string& treePath) {
  TreeLevel level;
  const std::size_t slash = treePath.find('/');
  if (slash == std::string::npos) return level;
  // The "/" before the category: the one after a "mobile" segment, else the
  // one after the archive segment. Only a whole segment counts, so archive
  // names and item ids that contain the word are read as they are.
  std::size_t before = slash;
  for (std::size_t found = treePath.find(kMobileSegment, slash); found != std::string::npos;
       found = treePath.find(kMobileSegment, found + 1)) {
    const std::size_t end = found + kMobileSegmentLength;
    if (end == treePath.size() || treePath[end] == '/') {
      before = end;
      break;
    }
  }
  if (before >= treePath.size()) return level;
  const std::size_t start = before + 1;
  const std::size_t next = treePath.find('/', start);
  if (next == std::string::npos) {
    level.category = treePath.substr(start);
    return level;
  }
  level.category = treePath.substr(start, next - start);
  level.rest = treePath.substr(next + 1);
  RemoveTrailingSlash(level.rest);
  return level;
}

std::optional<Json::Value> ReadTreeLevel(ArchiveServer::ReadArchiver& archiver, std::int64_t slice,
                                         const TreeLevel& level, bool showChanges) {
  Json::Value document(Json::objectValue);
  if (level.category.empty()) {
    document["data"] = ListCategories(archiver, slice);
    return document;
  }
  const CategoryInfo info = GetCategoryInfo(level.category);
  const std::unique_ptr<ItemFilter> filter = MakeFilter(level.category);
  Json::Value list;
  if (level.rest.empty()) {
    if (info.collection.empty()) return std::nullopt;
    list = ListCategory(archiver, slice, info, *filter, showChanges);
  } else {
    std::string path = info.storage + "/" + level.rest;
    if (!info.subCollection.empty()) path += "/" + info.subCollection;
    CheckTreeCollection(archiver, slice, std::string(kMobile) + "/" + path);
    ReadTreeItems(archiver, std::string(kMobile) + "/" + path, slice, showChanges, *filter, MobileTreeProcessor(path),
                  list);
  }
  DecorateTreeNodes(list, level.rest.empty() && level.category == "messages" ? "threads" : level.category);
  document["data"] = std::move(list);
  return document;
}

}  // namespace Http
