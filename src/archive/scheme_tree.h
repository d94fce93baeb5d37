// The nodes of a scheme document, linked once, for the walks of
// ArchiveScheme (archive_scheme.cpp): a walk steps from node to node through
// hashed member names instead of searching the document at every step, and
// each value a walk takes of a node (a flag, a storage path, the parts an
// item takes of its collection or object) is read from the document on first
// use and kept. A read that fails raises and is tried again on the next use,
// so a malformed node raises exactly where and whenever a walk reaches it;
// nodes no walk reaches are never read.
//
// A tree only reads its document, which must outlive it; any number of
// threads may walk one tree at once.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <json/forwards.h>

#include "archive/archive_scheme.h"

namespace ArchiveServer::SchemeTree {

// A value computed on first use and kept. A computation that throws keeps
// nothing, and the next Get runs it again. Threads that race for the first
// use may each compute the value; one of them is kept and every caller gets
// that one.
template <typename T>
class Kept {
 public:
  Kept() = default;
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;
  ~Kept() { delete value_.load(std::memory_order_acquire); }

  template <typename Compute>
  const T& Get(Compute&& compute) const {
    if (const T* kept = value_.load(std::memory_order_acquire)) return *kept;
    auto fresh = std::make_unique<const T>(compute());
    const T* expected = nullptr;
    if (value_.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) return *fresh.release();
    return *expected;  // another thread's, kept first
  }

 private:
  mutable std::atomic<const T*> value_{nullptr};
};

// An "object" of a collection, or one of its (nested) "subobjects". Any JSON
// value may stand there; one that is no JSON object has no members.
class ObjectNode {
 public:
  // `top` is the collection's object that holds this sub-object; null for
  // that object itself.
  ObjectNode(const Json::Value& json, const ObjectNode* top);
  ObjectNode(const ObjectNode&) = delete;
  ObjectNode& operator=(const ObjectNode&) = delete;

  const Json::Value& Json() const { return json_; }
  // True when the node has a "subobjects" member, of whatever kind.
  bool HasSubobjects() const { return hasSubobjects_; }
  // The sub-object of that name (a key may hold "/"); null when none.
  const ObjectNode* Subobject(const std::string& key) const;
  // "storage_path", else empty.
  const std::string& StoragePath() const;
  // "type": json (also when absent), binary or chunks; 0x2A00040 for another.
  ObjectType Type() const;
  // What an item at this node takes of it, in a record of the node's Type:
  // for a binary or chunks item its binary's storage path, stream and
  // mandatory flag (and the chunks' BinaryLink), else its "linked" names and
  // its sub-objects, nested ones under keys joined with "/".
  // The binary of a chunks sub-object is the sub-object its "binary" names,
  // found from the top object; a top object of type chunks is its own.
  const SchemeItem& Content() const;

 private:
  const Json::Value& json_;
  const ObjectNode* const top_;
  bool hasSubobjects_ = false;
  std::unordered_map<std::string, std::unique_ptr<ObjectNode>> subobjects_;
  Kept<std::string> storagePath_;
  Kept<ObjectType> type_;
  Kept<SchemeItem> content_;
};

// A collection, entered under `name` (the document itself is the root, with
// an empty name).
class CollectionNode {
 public:
  CollectionNode(const Json::Value& json, std::string name);
  CollectionNode(const CollectionNode&) = delete;
  CollectionNode& operator=(const CollectionNode&) = delete;

  const std::string& Name() const { return name_; }
  // How a walk enters the collection from its parent: "virtual_collection"
  // (a virtual collection is followed by another collection, not by an
  // object id), and "type": absent, device, collection or another (which
  // cannot be entered).
  enum class Kind { kUntyped, kDevice, kCollection, kOther };
  bool Virtual() const;
  Kind EntryKind() const;
  // "recursive": the collection holds itself under its own name.
  bool Recursive() const;
  // "storage_path", else the name.
  const std::string& StoragePath() const;
  // The subitem `segment`; null when there is none.
  const CollectionNode* Child(const std::string& segment) const;
  // The "object" member; null when absent.
  const ObjectNode* Object() const { return object_.get(); }
  // What an item in this collection takes of it: its indexes (null without
  // "indexes"), and the object's "mapped" (ending in "/"), when present.
  const std::shared_ptr<const IndexingInfo>& Indexes() const;
  const std::optional<std::string>& Mapped() const;
  // The collections and object references the collection declares (itself
  // when recursive, its subitems of type collection and object_ref), in the
  // Collections (link name -> collection) and ObjectRefs of a record.
  const SchemeItem& Subcollections() const;

 private:
  const Json::Value& json_;
  const std::string name_;
  std::unordered_map<std::string, std::unique_ptr<CollectionNode>> children_;
  std::unique_ptr<ObjectNode> object_;
  Kept<bool> virtual_;
  Kept<Kind> entryKind_;
  Kept<bool> recursive_;
  Kept<std::string> storagePath_;
  Kept<std::shared_ptr<const IndexingInfo>> indexes_;
  Kept<std::optional<std::string>> mapped_;
  Kept<SchemeItem> subcollections_;
};

// Matches the leading segments of `remaining` against the sub-objects of
// `node`, one nested sub-object after the other (a key may span several
// segments). On a match `node` is the last matched sub-object; when every
// segment was used, `remaining` is emptied and that sub-object's storage path
// is appended to `storagePath`. A node without "subobjects" ends the match
// early: `node` is then the last matched one and `remaining` is left as it
// was.
bool FindSubobject(const ObjectNode*& node, std::string& remaining, std::string& storagePath);

// The member `key` of `node`; null when absent or when `node` is no object.
// Every read of the document goes through it: it never adds members (which a
// read of a missing member of a non-const value would).
const Json::Value* Member(const Json::Value& node, const std::string& key);

// `path` + "/" + `segment`, or `segment` alone when `path` is empty.
void AppendSegment(std::string& path, const std::string& segment);

}  // namespace ArchiveServer::SchemeTree
