/*
 * Builds linked nodes from a JSON scheme document and answers questions about them. The
 * constructors follow only the structural members "subitems", "object" and "subobjects", and file
 * the children under their member names. Flags, paths and types are read later, when an accessor
 * asks through its Kept field, so building the tree converts no values. Collection nodes gather
 * links, indexes and mapping. Object nodes gather an item's content, and a chunks sub-object first
 * finds its binary with FindSubobject, starting at the top object.
 */
#include "archive/scheme_tree.h"

#include <json/value.h>

#include "archive/item_path_utils.h"
#include "common/error.h"
#include "common/error_location.h"
#include "common/text_format.h"

namespace ArchiveServer::SchemeTree {

// The kind is tested first because find accepts only an object or null value. A member that is
// present but JSON null still gives a non-null pointer, so callers treat it as present and convert
// it to an empty string, false or 0. The pointer leads into the document and lives as long as it
// does.
const Json::Value* Member(const Json::Value& node, const std::string& key) {
  if (!node.isObject()) return nullptr;
  return node.find(key.data(), key.data() + key.size());
}

namespace {

// Absent means false. Numbers convert, but a string such as "true" raises in asBool.
bool BoolMember(const Json::Value& node, const std::string& key) {
  const Json::Value* member = Member(node, key);
  return member != nullptr && member->asBool();
}

// The fallback serves only an absent member: a "storage_path" that is present but empty gives an
// empty path.
std::string NodeStoragePath(const Json::Value& node, const std::string& fallback) {
  const Json::Value* member = Member(node, "storage_path");
  return member != nullptr ? member->asString() : fallback;
}

// The match is case-sensitive. An absent type is json, but a JSON null type reads as empty text
// and raises.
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
  // The range is checked before the cast, which would turn 256 into 0. A negative number has
  // already raised in asUInt.
  if (value >= 256) {
    throw Common::Error(kSchemeStreamIdError, "Scheme value for binary stream id is not in UINT8 range",
                        ERROR_LOCATION_AT("GetStreamIDValue", __LINE__));
  }
  return static_cast<std::uint8_t>(value);
}

// Each link name becomes a key for the same collection: "posts" with the links ["a", "b"] gives a
// -> posts and b -> posts. An empty array adds nothing, and a link name that is already present is
// overwritten.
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
  // The collection's own links go in first, so a subitem with the same link name replaces them.
  if (BoolMember(node, "recursive")) AddCollectionLinks(node, name, item);
  const Json::Value* subitems = Member(node, "subitems");
  if (subitems == nullptr || !subitems->isObject()) return;
  // Member names come sorted byte-wise from the JSON library.
  for (const std::string& member : subitems->getMemberNames()) {
    const Json::Value& child = (*subitems)[member];
    const Json::Value* type = Member(child, "type");
    // A subitem without a type counts as a collection here, while EntryKind reports it as
    // kUntyped. Subitems of other types, such as device, are passed over.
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
  // A value that is no array gives an empty list, not null; null is left to mean that "indexes" is
  // absent.
  if (!indexes.isArray()) return info;
  for (const Json::Value& declared : indexes) {
    auto index = std::make_shared<Index>();
    if (const Json::Value* name = Member(declared, "name")) index->Name = name->asString();
    index->Unique = BoolMember(declared, "unique");
    // Collection is set only when "fields" is present, even if that member turns out to be no
    // array and adds no fields.
    if (const Json::Value* fields = Member(declared, "fields")) {
      index->Collection = collection;
      if (fields->isArray()) {
        for (const Json::Value& declaredField : *fields) {
          IndexField field;
          if (const Json::Value* fieldName = Member(declaredField, "name")) field.Name = fieldName->asString();
          const Json::Value* order = Member(declaredField, "order");
          // Only the exact text "asc" sorts ascending; an absent order leaves the flag false.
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

// Fills what an item of type `item.Type` at `node` takes of it; the sub-object
// keys are prefixed with `prefix`.
void FillObjectContent(const Json::Value& node, const Json::Value& binaryNode, const std::string& prefix,
                       SchemeItem& item) {
  // This tests the type of the item, not of the node. The recursion below runs only for a json
  // item, so it passes both branches whatever the type of the sub-object.
  if (item.Type == OBJECT_TYPE_BINARY) {
    item.BinaryStoragePath = NodeStoragePath(node, std::string());
    item.StreamId = GetStreamIDValue(node);
    item.Mandatory = BoolMember(node, "mandatory");
    return;
  }
  if (item.Type == OBJECT_TYPE_CHUNKS) {
    // Path, stream and flag come from the binary's node; only the link comes from the chunks node
    // itself. A "binary" of "data" gives the link "../data".
    item.BinaryStoragePath = NodeStoragePath(binaryNode, std::string());
    item.StreamId = GetStreamIDValue(binaryNode);
    item.Mandatory = BoolMember(binaryNode, "mandatory");
    const Json::Value* binary = Member(node, "binary");
    item.BinaryLink = "../" + (binary != nullptr ? binary->asString() : std::string());
    return;
  }
  // An empty prefix stands for the item's own node, so "linked" names under a keyed sub-object are
  // not taken.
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
      // A json sub-object without a storage path uses its full joined key, such as "a/b"; a binary
      // one gets an empty path.
      item.JsonSubobjects[key] = JsonSubobject{NodeStoragePath(subobject, key), BoolMember(subobject, "mandatory")};
    } else {
      item.BinarySubobjects[key] = BinarySubobject{NodeStoragePath(subobject, std::string()),
                                                   GetStreamIDValue(subobject), BoolMember(subobject, "mandatory")};
    }
    // The descent happens for either kind of sub-object, so those nested under a binary one are
    // listed too.
    FillObjectContent(subobject, binaryNode, key, item);
  }
}

}  // namespace

void AppendSegment(std::string& path, const std::string& segment) {
  // An empty segment still adds the slash to a path that is not empty: "a" becomes "a/".
  if (!path.empty()) path += '/';
  path += segment;
}

ObjectNode::ObjectNode(const Json::Value& json, const ObjectNode* top) : json_(json), top_(top) {
  const Json::Value* subobjects = Member(json, "subobjects");
  hasSubobjects_ = subobjects != nullptr;
  if (subobjects == nullptr || !subobjects->isObject()) return;
  // Every nested level receives the same top object. Only its address is stored while it is still
  // being built, and it stays valid because nodes cannot be copied or moved.
  const ObjectNode* holder = top != nullptr ? top : this;
  for (auto it = subobjects->begin(); it != subobjects->end(); ++it) {
    subobjects_.emplace(it.name(), std::make_unique<ObjectNode>(*it, holder));
  }
}

const ObjectNode* ObjectNode::Subobject(const std::string& key) const {
  const auto found = subobjects_.find(key);
  return found != subobjects_.end() ? found->second.get() : nullptr;
}

const std::string& ObjectNode::StoragePath() const {
  // Without a fallback, absent and empty look alike, and FindSubobject adds nothing to the path
  // for either.
  return storagePath_.Get([&] { return NodeStoragePath(json_, std::string()); });
}

ObjectType ObjectNode::Type() const {
  return type_.Get([&] { return GetObjectType(json_); });
}

const SchemeItem& ObjectNode::Content() const {
  return content_.Get([&] {
    SchemeItem content;
    // The type must be set before FillObjectContent, which chooses its branch by it; an invalid
    // type raises here and nothing is kept.
    content.Type = Type();
    const ObjectNode* binary = this;
    if (content.Type == OBJECT_TYPE_CHUNKS && top_ != nullptr) {
      // A walk that reaches this node has found the binary the same way.
      if (const Json::Value* link = Member(json_, "binary")) {
        std::string rest = link->asString();
        std::string storagePath;
        const ObjectNode* target = top_;
        // The remaining text and the path are scratch values; only the node found matters. When
        // nothing matches, binary stays this node and its own members are used.
        if (FindSubobject(target, rest, storagePath)) binary = target;
      }
    }
    FillObjectContent(json_, binary->json_, std::string(), content);
    return content;
  });
}

CollectionNode::CollectionNode(const Json::Value& json, std::string name) : json_(json), name_(std::move(name)) {
  if (const Json::Value* subitems = Member(json, "subitems"); subitems != nullptr && subitems->isObject()) {
    for (auto it = subitems->begin(); it != subitems->end(); ++it) {
      std::string member = it.name();
      // The child takes a copy of the name before the next line moves it into the map.
      auto child = std::make_unique<CollectionNode>(*it, member);
      children_.emplace(std::move(member), std::move(child));
    }
  }
  if (const Json::Value* object = Member(json, "object")) object_ = std::make_unique<ObjectNode>(*object, nullptr);
}

bool CollectionNode::Virtual() const {
  return virtual_.Get([&] { return BoolMember(json_, "virtual_collection"); });
}

CollectionNode::Kind CollectionNode::EntryKind() const {
  return entryKind_.Get([&] {
    const Json::Value* type = Member(json_, "type");
    // A type text that is not known becomes kOther instead of raising, unlike the type of an
    // object.
    if (type == nullptr) return Kind::kUntyped;
    const std::string text = type->asString();
    if (text == "device") return Kind::kDevice;
    if (text == "collection") return Kind::kCollection;
    return Kind::kOther;
  });
}

bool CollectionNode::Recursive() const {
  return recursive_.Get([&] { return BoolMember(json_, "recursive"); });
}

const std::string& CollectionNode::StoragePath() const {
  return storagePath_.Get([&] { return NodeStoragePath(json_, name_); });
}

const CollectionNode* CollectionNode::Child(const std::string& segment) const {
  const auto found = children_.find(segment);
  return found != children_.end() ? found->second.get() : nullptr;
}

const std::shared_ptr<const IndexingInfo>& CollectionNode::Indexes() const {
  return indexes_.Get([&] {
    const Json::Value* indexes = Member(json_, "indexes");
    return indexes != nullptr ? MakeIndexingInfo(*indexes, name_) : std::shared_ptr<const IndexingInfo>();
  });
}

const std::optional<std::string>& CollectionNode::Mapped() const {
  return mapped_.Get([&] {
    std::optional<std::string> mapped;
    if (object_ != nullptr) {
      if (const Json::Value* member = Member(object_->Json(), "mapped")) {
        mapped = member->asString();
        // The empty test guards back(). "a" becomes "a/", "a/" stays as it is, and an empty text
        // becomes "/".
        if (mapped->empty() || mapped->back() != '/') *mapped += '/';
      }
    }
    return mapped;
  });
}

const SchemeItem& CollectionNode::Subcollections() const {
  return subcollections_.Get([&] {
    SchemeItem collections;
    CollectSubcollections(json_, name_, collections);
    return collections;
  });
}

// Works on copies, so a false result leaves all three arguments unchanged; an empty `remaining`
// gives false at once.
bool FindSubobject(const ObjectNode*& node, std::string& remaining, std::string& storagePath) {
  std::string key;
  std::string rest = remaining;
  const ObjectNode* current = node;
  bool found = false;
  while (!rest.empty()) {
    // The early end hands over the last matched node but skips the code below, so neither
    // `remaining` nor `storagePath` changes.
    if (!current->HasSubobjects()) return found ? (node = current, true) : false;
    // The key grows until it matches. For "a/b/c" with a sub-object "a/b" that holds "c", "a"
    // fails, "a/b" matches and clears the key, then "c" matches inside it.
    AppendSegment(key, SplitFirstSegment(rest, '/'));
    if (const ObjectNode* match = current->Subobject(key)) {
      current = match;
      key.clear();
      found = true;
    }
  }
  if (!found) return false;
  remaining.clear();
  // Only the last matched sub-object adds its path; those passed on the way add nothing.
  const std::string& subobjectPath = current->StoragePath();
  if (!subobjectPath.empty()) AppendSegment(storagePath, subobjectPath);
  node = current;
  return true;
}

}  // namespace ArchiveServer::SchemeTree
