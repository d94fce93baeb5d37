#include "archive/archive_scheme.h"

#include <json/value.h>

#include "archive/item_path_utils.h"
#include "common/error.h"
#include "common/error_location.h"
#include "common/safe_assert.h"
#include "common/text_format.h"

namespace ArchiveServer {

namespace {

// Every lookup goes through these: they never add members to the document
// (which the scheme shares between threads), and a node that is not an
// object simply has no members.
const Json::Value* Member(const Json::Value& node, const std::string& key) {
  if (!node.isObject()) return nullptr;
  return node.find(key.data(), key.data() + key.size());
}

bool BoolMember(const Json::Value& node, const std::string& key) {
  const Json::Value* member = Member(node, key);
  return member != nullptr && member->asBool();
}

std::string NodeStoragePath(const Json::Value& node, const std::string& fallback) {
  const Json::Value* member = Member(node, "storage_path");
  return member != nullptr ? member->asString() : fallback;
}

void AppendSegment(std::string& path, const std::string& segment) {
  if (!path.empty()) path += '/';
  path += segment;
}

std::string SplitItemName(std::string& remaining) {
  std::string itemName = SplitFirstSegment(remaining, '/');
  SAFE_ASSERT(itemName.size());
  return itemName;
}

[[noreturn]] void ThrowCollectionError(const char* function, const std::string& segment,
                                       const std::string& storagePath) {
  throw Common::Error(
      kErrorItemQuery,
      Common::FormatWithTwoArguments("Failed to get collection '{0}' from '{1}' subitems", segment, storagePath),
      ERROR_LOCATION_AT(function, __LINE__));
}

ObjectType GetObjectType(const Json::Value& node) {
  const Json::Value* type = Member(node, "type");
  if (type == nullptr) return OBJECT_TYPE_JSON;
  const std::string text = type->asString();
  if (text == "json") return OBJECT_TYPE_JSON;
  if (text == "binary") return OBJECT_TYPE_BINARY;
  if (text == "chunks") return OBJECT_TYPE_CHUNKS;
  throw Common::Error(kSchemeTypeError, Common::FormatWithArgument("Invalid type '{0}'", text),
                      ERROR_LOCATION_AT("GetObjectType", __LINE__));
}

std::uint8_t GetStreamIDValue(const Json::Value& node) {
  const Json::Value* member = Member(node, "stream_id");
  const std::uint32_t value = member != nullptr ? member->asUInt() : 0;
  if (value >= 256) {
    throw Common::Error(kSchemeStreamIdError, "Scheme value for binary stream id is not in UINT8 range",
                        ERROR_LOCATION_AT("GetStreamIDValue", __LINE__));
  }
  return static_cast<std::uint8_t>(value);
}

// One step of a walk into the collection named `segment`, from the
// collection `name` at `node`. On success `node` and `name` stand on the
// entered collection and `storageSegment` is its storage segment.
bool StepIntoSubitem(std::string& name, const Json::Value*& node, const std::string& segment, bool& device,
                     bool& isVirtual, std::string& storageSegment) {
  if (segment == name && BoolMember(*node, "recursive")) {
    storageSegment = NodeStoragePath(*node, segment);
    return true;
  }
  const Json::Value* subitems = Member(*node, "subitems");
  const Json::Value* child = subitems != nullptr ? Member(*subitems, segment) : nullptr;
  if (child == nullptr) return false;
  if (BoolMember(*child, "virtual_collection")) isVirtual = true;
  if (const Json::Value* type = Member(*child, "type")) {
    const std::string text = type->asString();
    if (text == "device") {
      device = true;
    } else if (text == "collection") {
      device = false;
    } else {
      return false;
    }
  }
  node = child;
  name = segment;
  storageSegment = NodeStoragePath(*child, segment);
  return true;
}

// Matches the leading segments of `remaining` against the sub-objects of
// `node`, one nested sub-object after the other (a key may span several
// segments). On a match `node` is the last matched sub-object; when every
// segment was used, `remaining` is emptied and that sub-object's storage path
// is appended to `storagePath`.
bool FindSubobject(const Json::Value*& node, std::string& remaining, std::string& storagePath) {
  std::string key;
  std::string rest = remaining;
  const Json::Value* current = node;
  bool found = false;
  while (!rest.empty()) {
    const Json::Value* subobjects = Member(*current, "subobjects");
    if (subobjects == nullptr) return found ? (node = current, true) : false;
    AppendSegment(key, SplitFirstSegment(rest, '/'));
    if (const Json::Value* match = Member(*subobjects, key)) {
      current = match;
      key.clear();
      found = true;
    }
  }
  if (!found) return false;
  remaining.clear();
  const std::string subobjectPath = NodeStoragePath(*current, std::string());
  if (!subobjectPath.empty()) AppendSegment(storagePath, subobjectPath);
  node = current;
  return true;
}

void AddCollectionLinks(const Json::Value& node, const std::string& name, SchemeItem& item) {
  const Json::Value* linkName = Member(node, "link_name");
  if (linkName == nullptr) {
    item.Collections[name] = name;
  } else if (linkName->isArray()) {
    for (const Json::Value& link : *linkName) item.Collections[link.asString()] = name;
  } else {
    item.Collections[linkName->asString()] = name;
  }
}

void CollectSubcollections(const Json::Value& node, const std::string& name, SchemeItem& item) {
  if (BoolMember(node, "recursive")) AddCollectionLinks(node, name, item);
  const Json::Value* subitems = Member(node, "subitems");
  if (subitems == nullptr || !subitems->isObject()) return;
  // Member names come sorted byte-wise from the JSON library.
  for (const std::string& member : subitems->getMemberNames()) {
    const Json::Value& child = (*subitems)[member];
    const Json::Value* type = Member(child, "type");
    const std::string text = type != nullptr ? type->asString() : "collection";
    if (text == "collection") {
      AddCollectionLinks(child, member, item);
    } else if (text == "object_ref") {
      item.ObjectRefs.insert(member);
    }
  }
}

std::shared_ptr<const IndexingInfo> MakeIndexingInfo(const Json::Value& indexes, const std::string& collection) {
  auto info = std::make_shared<IndexingInfo>();
  if (!indexes.isArray()) return info;
  for (const Json::Value& declared : indexes) {
    auto index = std::make_shared<Index>();
    if (const Json::Value* name = Member(declared, "name")) index->Name = name->asString();
    index->Unique = BoolMember(declared, "unique");
    if (const Json::Value* fields = Member(declared, "fields")) {
      index->Collection = collection;
      if (fields->isArray()) {
        for (const Json::Value& declaredField : *fields) {
          IndexField field;
          if (const Json::Value* fieldName = Member(declaredField, "name")) field.Name = fieldName->asString();
          const Json::Value* order = Member(declaredField, "order");
          field.Ascending = order != nullptr && order->asString() == "asc";
          if (const Json::Value* conversion = Member(declaredField, "conversion")) {
            field.Conversion = conversion->asString();
          }
          index->Fields.push_back(std::move(field));
        }
      }
    }
    info->push_back(std::move(index));
  }
  return info;
}

void FillObjectContent(const Json::Value& node, const Json::Value& binaryNode, const std::string& prefix,
                       SchemeItem& item) {
  if (item.Type == OBJECT_TYPE_BINARY) {
    item.BinaryStoragePath = NodeStoragePath(node, std::string());
    item.StreamId = GetStreamIDValue(node);
    item.Mandatory = BoolMember(node, "mandatory");
    return;
  }
  if (item.Type == OBJECT_TYPE_CHUNKS) {
    item.BinaryStoragePath = NodeStoragePath(binaryNode, std::string());
    item.StreamId = GetStreamIDValue(binaryNode);
    item.Mandatory = BoolMember(binaryNode, "mandatory");
    const Json::Value* binary = Member(node, "binary");
    item.BinaryLink = "../" + (binary != nullptr ? binary->asString() : std::string());
    return;
  }
  if (prefix.empty()) {
    if (const Json::Value* linked = Member(node, "linked")) {
      if (linked->isArray()) {
        for (const Json::Value& name : *linked) item.Linked.insert(name.asString());
      } else {
        item.Linked.insert(linked->asString());
      }
    }
  }
  const Json::Value* subobjects = Member(node, "subobjects");
  if (subobjects == nullptr || !subobjects->isObject()) return;
  for (const std::string& member : subobjects->getMemberNames()) {
    const Json::Value& subobject = (*subobjects)[member];
    std::string key = prefix;
    AppendSegment(key, member);
    const Json::Value* type = Member(subobject, "type");
    if (type == nullptr || type->asString() == "json") {
      item.JsonSubobjects[key] = JsonSubobject{NodeStoragePath(subobject, key), BoolMember(subobject, "mandatory")};
    } else {
      item.BinarySubobjects[key] = BinarySubobject{NodeStoragePath(subobject, std::string()),
                                                   GetStreamIDValue(subobject), BoolMember(subobject, "mandatory")};
    }
    FillObjectContent(subobject, binaryNode, key, item);
  }
}

class JsonArchiveScheme : public ArchiveScheme {
 public:
  explicit JsonArchiveScheme(const Json::Value& document) : document_(document) {}

  std::uint32_t GetVersion() const override {
    const Json::Value* version = Member(document_, "version");
    if (version == nullptr || !version->isConvertibleTo(Json::uintValue)) {
      throw Common::Error(kErrorItemQuery, "Failed to get scheme version", ERROR_LOCATION_AT("GetVersion", __LINE__));
    }
    return version->asUInt();
  }

  std::string GetStoragePath(const std::string& restPath) const override {
    std::string remaining = restPath;
    const Json::Value* node = &document_;
    std::string collection;
    std::string storagePath;
    bool expectCollection = true;
    while (!remaining.empty()) {
      const std::string segment = SplitItemName(remaining);
      if (expectCollection) {
        bool device = false;
        bool isVirtual = false;
        std::string storageSegment;
        if (!StepIntoSubitem(collection, node, segment, device, isVirtual, storageSegment)) {
          ThrowCollectionError("GetStoragePath", segment, storagePath);
        }
        if (!isVirtual) {
          expectCollection = false;
          if (!storageSegment.empty()) AppendSegment(storagePath, storageSegment);
        }
      } else {
        if (!segment.empty()) AppendSegment(storagePath, segment);
        if (const Json::Value* object = Member(*node, "object")) {
          if (FindSubobject(object, remaining, storagePath)) return storagePath;
        }
        expectCollection = true;
      }
    }
    return storagePath;
  }

  void GetItemContent(const std::string& restPath, SchemeItem& item) const override {
    (void)FillItemContent(restPath, item, true);
  }

  bool FindItemContent(const std::string& restPath, SchemeItem& item) const override {
    return FillItemContent(restPath, item, false);
  }

  Json::Value GetJson() const override { return document_; }

 private:
  // False (or, when `raise`, 0x2A0002E) for a collection segment that cannot
  // be followed.
  bool FillItemContent(const std::string& restPath, SchemeItem& item, bool raise) const {
    std::string remaining = restPath;
    const Json::Value* node = &document_;
    std::string collection;
    std::string storagePath;
    std::string lastSegment;
    bool expectCollection = true;
    bool device = false;
    const Json::Value* object = nullptr;      // the object node at object level
    const Json::Value* remembered = nullptr;  // the item's node: the object or a matched sub-object
    const Json::Value* binaryNode = nullptr;  // chunks: the binary the chunks make up
    bool subobjectMatched = false;
    while (!remaining.empty()) {
      const std::string segment = SplitItemName(remaining);
      lastSegment = segment;
      if (expectCollection) {
        bool isVirtual = false;
        std::string storageSegment;
        if (!StepIntoSubitem(collection, node, segment, device, isVirtual, storageSegment)) {
          if (!raise) return false;
          ThrowCollectionError("GetItemContent", segment, storagePath);
        }
        object = remembered = nullptr;
        if (!isVirtual) {
          expectCollection = false;
          if (!storageSegment.empty()) AppendSegment(storagePath, storageSegment);
        }
        continue;
      }
      if (!segment.empty()) AppendSegment(storagePath, segment);
      expectCollection = true;
      object = remembered = Member(*node, "object");
      if (object == nullptr) continue;
      const Json::Value* matched = object;
      if (!FindSubobject(matched, remaining, storagePath)) continue;
      remembered = matched;
      subobjectMatched = true;
      if (GetObjectType(*matched) == OBJECT_TYPE_CHUNKS) {
        const Json::Value* binary = Member(*matched, "binary");
        if (binary == nullptr) {
          throw Common::Error(
              kSchemeTypeError,
              Common::FormatWithArgument("\"binary\" property is absent for chunks object '{0}'", restPath),
              ERROR_LOCATION_AT("GetItemContent", __LINE__));
        }
        const std::string binaryKey = binary->asString();
        std::string binaryRest = binaryKey;
        const Json::Value* target = object;
        if (!FindSubobject(target, binaryRest, storagePath)) {
          throw Common::Error(kSchemeTypeError,
                              Common::FormatWithTwoArguments(
                                  "\"binary\" link {0} is absent in scheme for chunk object {1}'", binaryKey, restPath),
                              ERROR_LOCATION_AT("GetItemContent", __LINE__));
        }
        binaryNode = target;
      }
      break;
    }

    item.StoragePath = storagePath;
    item.Indexes.reset();
    if (const Json::Value* indexes = Member(*node, "indexes")) item.Indexes = MakeIndexingInfo(*indexes, collection);
    item.Mapped.clear();
    if (const Json::Value* collectionObject = Member(*node, "object")) {
      if (const Json::Value* mapped = Member(*collectionObject, "mapped")) {
        item.Mapped = mapped->asString();
        if (item.Mapped.empty() || item.Mapped.back() != '/') item.Mapped += '/';
      }
    }
    if (expectCollection) {
      item.Id = lastSegment;
      item.Type = remembered != nullptr ? GetObjectType(*remembered) : OBJECT_TYPE_JSON;
    } else {
      item.Type = device ? OBJECT_TYPE_DEVICE : OBJECT_TYPE_COLLECTION;
    }
    item.JsonSubobjects.clear();
    item.BinarySubobjects.clear();
    if (!subobjectMatched) CollectSubcollections(*node, collection, item);
    if (expectCollection && remembered != nullptr) {
      FillObjectContent(*remembered, binaryNode != nullptr ? *binaryNode : *remembered, std::string(), item);
    }
    return true;
  }

  const Json::Value document_;
};

}  // namespace

std::shared_ptr<ArchiveScheme> CreateJsonArchiveScheme(const Json::Value& document) {
  return std::make_shared<JsonArchiveScheme>(document);
}

}  // namespace ArchiveServer
