/*
 * Walks REST paths through the linked nodes of a scheme document and turns them into storage paths
 * and item descriptions. A path alternates between collection names and item ids; a virtual
 * collection adds nothing to the storage path and is followed by another collection name, and a
 * sub-object key after an id ends the walk. GetStoragePath does the walk alone, while
 * GetItemContent and FindItemContent share a second walk that also fills a record and differ only
 * in how they answer a collection that cannot be entered. Both walks must follow the same steps,
 * or an item's two storage paths would differ.
 */
#include "archive/archive_scheme.h"

#include <json/value.h>

#include "archive/item_path_utils.h"
#include "archive/scheme_tree.h"
#include "common/error.h"
#include "common/error_location.h"
#include "common/safe_assert.h"
#include "common/text_format.h"

namespace ArchiveServer {

namespace {

using SchemeTree::AppendSegment;
using SchemeTree::CollectionNode;
using SchemeTree::FindSubobject;
using SchemeTree::ObjectNode;

// Takes the first segment off `remaining`, which is what brings the walks to their end. An empty
// segment, as in "a//b", trips the assertion.
std::string SplitItemName(std::string& remaining) {
  std::string itemName = SplitFirstSegment(remaining, '/');
  SAFE_ASSERT(itemName.size());
  return itemName;
}

// `function` names the public walk that failed, so the error's location tells GetStoragePath from
// GetItemContent although both raise here.
[[noreturn]] void ThrowCollectionError(const char* function, const std::string& segment,
                                       const std::string& storagePath) {
  throw Common::Error(
      kErrorItemQuery,
      Common::FormatWithTwoArguments("Failed to get collection '{0}' from '{1}' subitems", segment, storagePath),
      ERROR_LOCATION_AT(function, __LINE__));
}

// One step of a walk into the collection named `segment`, from the
// collection at `node`. On success `node` stands on the entered collection
// and `storageSegment` is its storage segment; `device` changes only when the
// entered subitem says device or collection.
bool StepIntoSubitem(const CollectionNode*& node, const std::string& segment, bool& device, bool& isVirtual,
                     std::string& storageSegment) {
  // A recursive collection holds itself under its own name, so `node` stays where it is: in
  // "dirs/D1/dirs/D2" the second "dirs" is the same node again. This is tried before the children,
  // and neither flag changes.
  if (segment == node->Name() && node->Recursive()) {
    storageSegment = node->StoragePath();
    return true;
  }
  const CollectionNode* child = node->Child(segment);
  if (child == nullptr) return false;
  if (child->Virtual()) isVirtual = true;
  switch (child->EntryKind()) {
    case CollectionNode::Kind::kDevice: device = true; break;
    case CollectionNode::Kind::kCollection: device = false; break;
    // `node` has not moved yet, so the caller still stands on the collection it came from.
    case CollectionNode::Kind::kOther: return false;
    // A subitem without a type keeps the flag of the collection around it.
    case CollectionNode::Kind::kUntyped: break;
  }
  node = child;
  storageSegment = child->StoragePath();
  return true;
}

// Adds what an item takes of its object node (see ObjectNode::Content) to
// the record, whose sub-object maps are empty.
void AddObjectContent(const ObjectNode& node, SchemeItem& item) {
  const SchemeItem& content = node.Content();
  // A stream has no sub-objects of its own, so the record gets only the stream's place, and the
  // link to the binary for chunks alone.
  if (item.Type == OBJECT_TYPE_BINARY || item.Type == OBJECT_TYPE_CHUNKS) {
    item.BinaryStoragePath = content.BinaryStoragePath;
    item.StreamId = content.StreamId;
    item.Mandatory = content.Mandatory;
    if (item.Type == OBJECT_TYPE_CHUNKS) item.BinaryLink = content.BinaryLink;
    return;
  }
  // Linked names are added to those already in the record, while the two sub-object maps are
  // replaced.
  item.Linked.insert(content.Linked.begin(), content.Linked.end());
  item.JsonSubobjects = content.JsonSubobjects;
  item.BinarySubobjects = content.BinarySubobjects;
}

// Adds the collections and object references of a collection to the record.
void AddSubcollections(const CollectionNode& node, SchemeItem& item) {
  const SchemeItem& declared = node.Subcollections();
  // A link name already in the record is overwritten; object references are merged.
  for (const auto& [link, name] : declared.Collections) item.Collections[link] = name;
  item.ObjectRefs.insert(declared.ObjectRefs.begin(), declared.ObjectRefs.end());
}

class JsonArchiveScheme : public ArchiveScheme {
 public:
  explicit JsonArchiveScheme(const Json::Value& document) : document_(document), root_(document_, std::string()) {}

  std::uint32_t GetVersion() const override {
    const Json::Value* version = SchemeTree::Member(document_, "version");
    // By jsoncpp's rules null converts to 0 and true to 1, while a negative number or a string is
    // refused.
    if (version == nullptr || !version->isConvertibleTo(Json::uintValue)) {
      throw Common::Error(kErrorItemQuery, "Failed to get scheme version", ERROR_LOCATION_AT("GetVersion", __LINE__));
    }
    return version->asUInt();
  }

  // For "mobile/contacts/C1" with a virtual "mobile": "mobile" adds nothing and a collection is
  // expected again, "contacts" adds its storage segment, and "C1" is added as an id, giving
  // "contacts/C1".
  std::string GetStoragePath(const std::string& restPath) const override {
    std::string remaining = restPath;
    const CollectionNode* node = &root_;
    std::string storagePath;
    bool expectCollection = true;
    while (!remaining.empty()) {
      const std::string segment = SplitItemName(remaining);
      if (expectCollection) {
        bool device = false;
        bool isVirtual = false;
        std::string storageSegment;
        if (!StepIntoSubitem(node, segment, device, isVirtual, storageSegment)) {
          ThrowCollectionError("GetStoragePath", segment, storagePath);
        }
        // After a virtual collection the next segment is again a collection name, not an id.
        if (!isVirtual) {
          expectCollection = false;
          if (!storageSegment.empty()) AppendSegment(storagePath, storageSegment);
        }
      } else {
        if (!segment.empty()) AppendSegment(storagePath, segment);
        if (const ObjectNode* object = node->Object()) {
          // FindSubobject matches the rest of the path against the object's sub-object keys and
          // extends the storage path itself. After a match the walk is over, and whatever follows
          // the key is ignored.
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
    const CollectionNode* node = &root_;
    std::string storagePath;
    std::string lastSegment;
    bool expectCollection = true;
    // Kept across the steps, unlike the virtual flag, because untyped subitems inherit it.
    bool device = false;
    const ObjectNode* object = nullptr;      // the object node at object level
    const ObjectNode* remembered = nullptr;  // the item's node: the object or a matched sub-object
    bool subobjectMatched = false;
    while (!remaining.empty()) {
      const std::string segment = SplitItemName(remaining);
      lastSegment = segment;
      if (expectCollection) {
        bool isVirtual = false;
        std::string storageSegment;
        if (!StepIntoSubitem(node, segment, device, isVirtual, storageSegment)) {
          if (!raise) return false;
          ThrowCollectionError("GetItemContent", segment, storagePath);
        }
        // Forgets the item just left. Otherwise a path ending on a virtual collection below an
        // item would be described with that item's content.
        object = remembered = nullptr;
        if (!isVirtual) {
          expectCollection = false;
          if (!storageSegment.empty()) AppendSegment(storagePath, storageSegment);
        }
        continue;
      }
      if (!segment.empty()) AppendSegment(storagePath, segment);
      // Set before the sub-object search, since its `break` must leave the walk at object level;
      // the code below would otherwise take the item for a collection.
      expectCollection = true;
      object = remembered = node->Object();
      if (object == nullptr) continue;
      // The search moves a copy, so `object` still stands on the whole object when a chunks node
      // has to look up its binary there.
      const ObjectNode* matched = object;
      if (!FindSubobject(matched, remaining, storagePath)) continue;
      remembered = matched;
      subobjectMatched = true;
      if (matched->Type() == OBJECT_TYPE_CHUNKS) {
        const Json::Value* binary = SchemeTree::Member(matched->Json(), "binary");
        if (binary == nullptr) {
          throw Common::Error(
              kSchemeTypeError,
              Common::FormatWithArgument("\"binary\" property is absent for chunks object '{0}'", restPath),
              ERROR_LOCATION_AT("GetItemContent", __LINE__));
        }
        const std::string binaryKey = binary->asString();
        std::string binaryRest = binaryKey;
        // The "binary" key is resolved from the object, not from the chunks node, and the binary's
        // storage path is added: with "data/body" stored at "blob", "c/1/good" gives "c/1/blob".
        const ObjectNode* target = object;
        if (!FindSubobject(target, binaryRest, storagePath)) {
          throw Common::Error(kSchemeTypeError,
                              Common::FormatWithTwoArguments(
                                  "\"binary\" link {0} is absent in scheme for chunk object {1}'", binaryKey, restPath),
                              ERROR_LOCATION_AT("GetItemContent", __LINE__));
        }
      }
      break;
    }

    // Nothing before this point writes to the record, so a path that cannot be followed leaves it
    // as it was. Reading the nodes below can still raise with the record partly filled.
    item.StoragePath = storagePath;
    item.Indexes = node->Indexes();
    item.Mapped = node->Mapped().value_or(std::string());
    if (expectCollection) {
      // Sub-object keys never pass through `lastSegment`, so "K1/vcard/body" still gives the id
      // "K1". A path ending on a real collection leaves Id untouched.
      item.Id = lastSegment;
      item.Type = remembered != nullptr ? remembered->Type() : OBJECT_TYPE_JSON;
    } else {
      item.Type = device ? OBJECT_TYPE_DEVICE : OBJECT_TYPE_COLLECTION;
    }
    item.JsonSubobjects.clear();
    item.BinarySubobjects.clear();
    // The collections belong to the item itself, so a path that goes on into one of its
    // sub-objects does not list them.
    if (!subobjectMatched) AddSubcollections(*node, item);
    if (expectCollection && remembered != nullptr) AddObjectContent(*remembered, item);
    return true;
  }

  // Must stay declared before `root_`: members are built in this order, and `root_` is made over
  // this copy rather than over the caller's document.
  const Json::Value document_;
  const CollectionNode root_;  // over document_
};

}  // namespace

std::shared_ptr<ArchiveScheme> CreateJsonArchiveScheme(const Json::Value& document) {
  return std::make_shared<JsonArchiveScheme>(document);
}

}  // namespace ArchiveServer
