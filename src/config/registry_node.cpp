/*
 * Turns the stored entries behind an Item into shared in-memory nodes and hands out key, value and
 * iterator handles on them. A handle call scans the entries of a node's item, one level for each
 * path component, and HoldChild then reuses the live node of the matching entry or opens a new
 * one. Value data is read and written through LockedProps, under the value node's lock. An item
 * pointer that has become null marks a deleted entry, and calls test it under the node's lock
 * before they use the item. Where two nodes are locked together, the parent must be locked first.
 */
#include "config/registry_node.h"

#include <map>
#include <mutex>

#include "common/code_page.h"
#include "common/mutex.h"
#include "common/safe_assert.h"
#include "config/registry_errors.h"
#include "config/registry_value_text.h"

namespace Common::Registry {

namespace {

using Lock = std::lock_guard<Mutex>;

UString Upper(UString text) {
  ToUpperInPlace(text);
  return text;
}

// Keys and values share one child map, and the prefix keeps them apart: a key Answer gets
// "kAnswer", a value Answer "vAnswer".
UString MakeId(ItemSort sort, const UString& name) {
  SAFE_ASSERT(sort == KEY || sort == VALUE);
  return (sort == KEY ? u"k" : u"v") + name;
}

// Splits off the first component of a "\" path; `rest` is empty after the last.
UString TakeComponent(UString& rest) {
  // "Settings\Inner\" gives "Settings" with "Inner\" left, then "Inner" with nothing left, so a
  // trailing separator adds no component.
  const std::size_t separator = rest.find(u'\\');
  UString component = rest.substr(0, separator);
  rest = separator == UString::npos ? UString() : rest.substr(separator + 1);
  return component;
}

class Node : public std::enable_shared_from_this<Node> {
 public:
  Node(UString name, std::shared_ptr<Node> parent, std::unique_ptr<Item> item)
      : Name(std::move(name)), Parent(std::move(parent)), ItemPtr(std::move(item)) {
    SAFE_ASSERT(ItemPtr.get());
  }
  ~Node() {
    // The item goes first (a file's item writes the file), the parent after.
    Lock lock(Lock_);
    ItemPtr.reset();
  }

  // A live node registered under the id, or null. Call under Lock_.
  std::shared_ptr<Node> GetChild(const UString& id) {
    const auto it = Children.find(id);
    return it == Children.end() ? nullptr : it->second.lock();
  }
  // A live node whose entry has not been deleted. Call under Lock_.
  std::shared_ptr<Node> GetValidChild(const UString& id) {
    // `child` is declared before the lock on it, so the lock is released first. The other way
    // round, dropping the last reference could destroy a mutex that is still locked.
    std::shared_ptr<Node> child = GetChild(id);
    if (child == nullptr) return nullptr;
    Lock childLock(child->Lock_);
    return child->ItemPtr != nullptr ? child : nullptr;
  }
  // Registers a node; it replaces a node whose entry was deleted meanwhile.
  void AddChild(const UString& id, const std::shared_ptr<Node>& child) {
    SAFE_ASSERT(!GetValidChild(id));
    Children[id] = child;
  }

  // Destroys the items of this node and every live node below it, children
  // first, without writing them.
  void Invalidate() {
    Lock lock(Lock_);
    // An earlier call has already dealt with the children, and none can have been added since:
    // TryHoldChild and GetNode refuse a node without an item.
    if (ItemPtr == nullptr) return;
    for (auto& [id, weak] : Children) {
      if (std::shared_ptr<Node> child = weak.lock()) child->Invalidate();
    }
    // The item must hear of the deletion before it is destroyed, because a registry file's item
    // would otherwise write its changes as on a normal release.
    ItemPtr->MarkDeleted();
    ItemPtr.reset();
  }

  const UString Name;
  const std::shared_ptr<Node> Parent;
  // Weak, because a strong reference would form a cycle with Parent and keep both nodes, and their
  // items, from being destroyed. The map keys are MakeId results. An expired entry stays until
  // AddChild overwrites it under the same id.
  std::map<UString, std::weak_ptr<Node>> Children;
  Mutex Lock_;
  // Set by the constructor and null once Invalidate has run. It is not set again after that, so a
  // recreated entry needs a new node.
  std::unique_ptr<Item> ItemPtr;
};

// Makes or finds the node of the entry the item iterator stands on. Call
// under the parent's lock.
Error HoldChild(const std::shared_ptr<Node>& parent, ItemIterator& entry, std::shared_ptr<Node>& out) {
  const UString name = entry.GetName();
  // The id is built from the stored spelling and not from the caller's, so opening ANSWER and
  // Answer leads to the same map entry and the same node.
  const UString id = MakeId(entry.GetSort(), name);
  if (std::shared_ptr<Node> child = parent->GetValidChild(id)) {
    out = std::move(child);
    return Error();
  }
  std::unique_ptr<Item> item;
  Error error = entry.Open(item);
  if (error.IsFailure()) return error;
  auto child = std::make_shared<Node>(name, parent, std::move(item));
  parent->AddChild(id, child);
  out = std::move(child);
  return Error();
}

// A position among the entries of one node. Each method locks the parent and tests its item first,
// since another thread may delete the parent's entry between two calls; from then on IsValid is
// false, Next does nothing, and GetSort and GetName give KEY and an empty name.
class NodeIterator {
 public:
  // Null when the node's entry is gone or its item gives no iterator.
  static std::unique_ptr<NodeIterator> Make(const std::shared_ptr<Node>& parent) {
    SAFE_ASSERT(parent);
    Lock lock(parent->Lock_);
    if (parent->ItemPtr == nullptr) return nullptr;
    std::unique_ptr<ItemIterator> items = parent->ItemPtr->GetIterator();
    if (items == nullptr) return nullptr;
    return std::unique_ptr<NodeIterator>(new NodeIterator(parent, std::move(items)));
  }

  bool IsValid() {
    Lock lock(Parent->Lock_);
    return Parent->ItemPtr != nullptr && ItemItr->IsValid();
  }
  void Next() {
    Lock lock(Parent->Lock_);
    if (Parent->ItemPtr != nullptr) ItemItr->Next();
  }
  ItemSort GetSort() {
    Lock lock(Parent->Lock_);
    return Parent->ItemPtr != nullptr ? ItemItr->GetSort() : KEY;
  }
  UString GetName() {
    Lock lock(Parent->Lock_);
    return Parent->ItemPtr != nullptr ? ItemItr->GetName() : UString();
  }

  Error GetNode(std::shared_ptr<Node>& out) {
    Lock lock(Parent->Lock_);
    if (Parent->ItemPtr == nullptr) return RegistryErrors::Make(RegistryErrors::kItemDeleted, ERROR_LOCATION);
    std::shared_ptr<Node> node;
    Error error = HoldChild(Parent, *ItemItr, node);
    if (error.IsFailure()) return error;
    Lock nodeLock(node->Lock_);
    if (node->ItemPtr == nullptr) return RegistryErrors::Make(RegistryErrors::kIteratorDeleted, ERROR_LOCATION);
    out = std::move(node);
    return Error();
  }

  Error Delete() {
    Lock lock(Parent->Lock_);
    if (Parent->ItemPtr == nullptr) return RegistryErrors::Make(RegistryErrors::kItemDeleted, ERROR_LOCATION);
    // GetChild and not GetValidChild: a live node without an item shows that the entry was already
    // deleted through another handle, which is reported as an error.
    if (std::shared_ptr<Node> child = Parent->GetChild(MakeId(ItemItr->GetSort(), ItemItr->GetName()))) {
      bool gone;
      {
        Lock childLock(child->Lock_);
        gone = child->ItemPtr == nullptr;
      }
      if (gone) return RegistryErrors::Make(RegistryErrors::kItemDeleted, ERROR_LOCATION);
      // Must come before the storage delete: items still open at or below the entry are destroyed
      // without writing, so a later release of an old handle cannot write the entry back.
      child->Invalidate();
    }
    return ItemItr->Delete();
  }

 private:
  NodeIterator(std::shared_ptr<Node> parent, std::unique_ptr<ItemIterator> items)
      : Parent(std::move(parent)), ItemItr(std::move(items)) {
    SAFE_ASSERT(ItemItr.get());
  }

  std::shared_ptr<Node> Parent;
  std::unique_ptr<ItemIterator> ItemItr;
};

// A value node's properties with the node's lock held for their lifetime.
class LockedProps {
 public:
  // Null when the entry is gone or its item has no properties.
  static std::unique_ptr<LockedProps> Make(const std::shared_ptr<Node>& node) {
    std::unique_lock<Mutex> lock(node->Lock_);
    if (node->ItemPtr == nullptr) return nullptr;
    std::unique_ptr<ItemProps> props = node->ItemPtr->GetProps();
    if (props == nullptr) return nullptr;
    return std::unique_ptr<LockedProps>(new LockedProps(node, std::move(lock), std::move(props)));
  }
  ItemProps* operator->() { return ItemPropsPtr.get(); }

 private:
  LockedProps(std::shared_ptr<Node> node, std::unique_lock<Mutex> lock, std::unique_ptr<ItemProps> props)
      : node_(std::move(node)), lock_(std::move(lock)), ItemPropsPtr(std::move(props)) {}

  // The order of these members matters on destruction: the properties go first, then the lock is
  // released, and the reference to the node that contains the mutex goes last.
  std::shared_ptr<Node> node_;
  std::unique_lock<Mutex> lock_;
  std::unique_ptr<ItemProps> ItemPropsPtr;
};

// Walks a "\" path below `node` to the entry of `sort` named by its last
// component; `found` stays null when nothing matches. A key on the way that
// exists but cannot be opened (a damaged registry file) is an error.
Error FindPath(std::shared_ptr<Node> node, ItemSort sort, const UString& path, std::unique_ptr<NodeIterator>& found) {
  found.reset();
  UString rest = path;
  for (;;) {
    const UString name = TakeComponent(rest);
    SAFE_ASSERT(!name.empty());
    const bool more = !rest.empty();
    // Value names are single components: for "Settings\JwtKey" the first round takes "Settings"
    // with "JwtKey" left, so the search ends with nothing found.
    if (sort == VALUE && more) return Error();
    std::unique_ptr<NodeIterator> entries = NodeIterator::Make(node);
    if (entries == nullptr) return Error();
    const UString wanted = Upper(name);
    for (; entries->IsValid(); entries->Next()) {
      if (entries->GetSort() == sort && Upper(entries->GetName()) == wanted) break;
    }
    if (!entries->IsValid()) return Error();
    if (!more) {
      found = std::move(entries);
      return Error();
    }
    std::shared_ptr<Node> next;
    Error error = entries->GetNode(next);
    // Only an unreadable file is passed on. Other failures, such as an entry deleted by another
    // thread since the scan, count as no match.
    if (error.GetCode() == RegistryErrors::kFileUnreadable) return error;
    if (error.IsFailure()) return Error();
    node = std::move(next);
  }
}

// Holds the entry of `sort` and `name` below `node`, creating it when absent.
Error TryHoldChild(const std::shared_ptr<Node>& node, ItemSort sort, const UString& name, std::shared_ptr<Node>& out,
                   bool& existed) {
  // Held from the scan to AddChild: otherwise two threads could both miss the entry and both
  // create it.
  Lock lock(node->Lock_);
  const UString id = MakeId(sort, name);
  std::unique_ptr<ItemIterator> entries = node->ItemPtr != nullptr ? node->ItemPtr->GetIterator() : nullptr;
  if (entries == nullptr) return RegistryErrors::Make(RegistryErrors::kItemDeleted, ERROR_LOCATION);
  // The sort prefix takes part in the comparison: a value Answer becomes "VANSWER", which does not
  // match a key answer, "KANSWER".
  const UString wanted = Upper(id);
  for (; entries->IsValid(); entries->Next()) {
    if (Upper(MakeId(entries->GetSort(), entries->GetName())) == wanted) {
      existed = true;
      return HoldChild(node, *entries, out);
    }
  }
  std::unique_ptr<Item> item;
  Error error = node->ItemPtr->CreateSubitem(sort, name, item);
  if (error.IsFailure()) return error;
  auto child = std::make_shared<Node>(name, node, std::move(item));
  node->AddChild(id, child);
  out = std::move(child);
  existed = false;
  return Error();
}

class RegValueImpl : public RegValue {
 public:
  explicit RegValueImpl(std::shared_ptr<Node> node) : node_(std::move(node)) { SAFE_ASSERT(node_); }

  Error GetValue(RegValueData& value) override {
    // The lock covers both reads, so the type and the text come from the same SetValue.
    std::unique_ptr<LockedProps> props = LockedProps::Make(node_);
    if (props == nullptr) return RegistryErrors::Make(RegistryErrors::kValueReadFailed, ERROR_LOCATION);
    return DecodeRegValue((*props)->GetProperty(u"type"), (*props)->GetText(), value);
  }
  Error SetValue(const RegValueData& value) override {
    std::unique_ptr<LockedProps> props = LockedProps::Make(node_);
    if (props == nullptr) return RegistryErrors::Make(RegistryErrors::kValueReadFailed, ERROR_LOCATION);
    UString type, text;
    EncodeRegValue(value, type, text);
    (*props)->SetProperty(u"type", type);
    (*props)->SetText(text);
    return Error();
  }
  Error GetName(UString& name) override {
    name = node_->Name;
    return Error();
  }

 private:
  std::shared_ptr<Node> node_;
};

// Narrows a NodeIterator to one sort. The constructor and Next leave it on an entry of that sort
// or at the end, by way of Skip; Get relies on this, since it builds a Handle without checking the
// node's sort.
template <typename Interface, typename Handle>
class IteratorImpl : public Interface {
 public:
  IteratorImpl(std::unique_ptr<NodeIterator> entries, ItemSort sort) : entries_(std::move(entries)), sort_(sort) {
    SAFE_ASSERT(entries_.get());
    Skip();
  }
  void Next() override {
    entries_->Next();
    Skip();
  }
  bool IsValid() override { return entries_->IsValid(); }
  auto Get() -> decltype(std::declval<Interface>().Get()) override {
    std::shared_ptr<Node> node;
    if (entries_->GetNode(node).IsFailure()) return nullptr;
    return std::make_unique<Handle>(std::move(node));
  }

 private:
  void Skip() {
    while (entries_->IsValid() && entries_->GetSort() != sort_) entries_->Next();
  }
  std::unique_ptr<NodeIterator> entries_;
  ItemSort sort_;
};

class RegKeyImpl : public RegKey {
 public:
  explicit RegKeyImpl(std::shared_ptr<Node> node) : node_(std::move(node)) { SAFE_ASSERT(node_); }

  Error GetName(UString& name) override {
    name = node_->Name;
    return Error();
  }

  std::unique_ptr<ValueIterator> GetValueIterator() override {
    std::unique_ptr<NodeIterator> entries = NodeIterator::Make(node_);
    if (entries == nullptr) return nullptr;
    return std::make_unique<IteratorImpl<ValueIterator, RegValueImpl>>(std::move(entries), VALUE);
  }
  std::unique_ptr<KeyIterator> GetKeyIterator() override {
    std::unique_ptr<NodeIterator> entries = NodeIterator::Make(node_);
    if (entries == nullptr) return nullptr;
    return std::make_unique<IteratorImpl<KeyIterator, RegKeyImpl>>(std::move(entries), KEY);
  }

  Error CreateValue(const UChar* name, std::unique_ptr<RegValue>& value) override {
    SAFE_ASSERT(name);
    if (name == nullptr)
      return RegistryErrors::MakeWithValue(RegistryErrors::kValueNotFound, UString(), ERROR_LOCATION);
    std::shared_ptr<Node> node;
    bool existed = false;
    Error error = TryHoldChild(node_, VALUE, name, node, existed);
    if (error.IsFailure()) return error;
    {
      std::unique_ptr<LockedProps> props = LockedProps::Make(node);
      // The parent's lock is no longer held here, so another thread may have deleted the value in
      // between.
      if (props == nullptr) return RegistryErrors::Make(RegistryErrors::kValueReadFailed, ERROR_LOCATION);
      if (!existed) {
        (*props)->SetProperty(u"type", u"TString");
        (*props)->SetText(UString());
      }
    }
    value = std::make_unique<RegValueImpl>(std::move(node));
    return Error();
  }

  Error OpenValue(const UChar* name, std::unique_ptr<RegValue>& value) override {
    std::unique_ptr<NodeIterator> entry;
    std::shared_ptr<Node> node;
    Error error = FindEntry(VALUE, name, entry, &node, ERROR_LOCATION);
    if (error.IsFailure()) return error;
    value = std::make_unique<RegValueImpl>(std::move(node));
    return Error();
  }

  Error DeleteValue(const UChar* name) override {
    std::unique_ptr<NodeIterator> entry;
    std::shared_ptr<Node> node;
    Error error = FindEntry(VALUE, name, entry, &node, ERROR_LOCATION);
    if (error.IsFailure()) return error;
    // The lock taken by this test ends with the condition. It must not be held during the delete
    // below, which locks the parent and then the child.
    if (LockedProps::Make(node) == nullptr) {
      return RegistryErrors::MakeWithValue(RegistryErrors::kValueReadFailed, name != nullptr ? name : u"",
                                           ERROR_LOCATION);
    }
    return entry->Delete();
  }

  Error CreateSubkey(const UChar* path, std::unique_ptr<RegKey>& key, unsigned) override {
    SAFE_ASSERT(path);
    UString rest = path != nullptr ? path : u"";
    std::shared_ptr<Node> node = node_;
    // Each round continues below the node just found or made. Levels made before a failure stay,
    // and `key` is set only after the last one.
    do {
      const UString name = TakeComponent(rest);
      std::shared_ptr<Node> child;
      bool existed = false;
      Error error = TryHoldChild(node, KEY, name, child, existed);
      if (error.IsFailure()) return error;
      node = std::move(child);
    } while (!rest.empty());
    key = std::make_unique<RegKeyImpl>(std::move(node));
    return Error();
  }

  Error OpenSubkey(const UChar* path, std::unique_ptr<RegKey>& key) override {
    std::unique_ptr<NodeIterator> entry;
    std::shared_ptr<Node> node;
    Error error = FindEntry(KEY, path, entry, &node, ERROR_LOCATION);
    if (error.IsFailure()) return error;
    key = std::make_unique<RegKeyImpl>(std::move(node));
    return Error();
  }

  Error DeleteSubkey(const UChar* path) override {
    std::unique_ptr<NodeIterator> entry;
    // Without a node the entry itself is not opened, so an unreadable registry file does not stop
    // the deletion of its key. Keys earlier in the path must still open.
    Error error = FindEntry(KEY, path, entry, nullptr, ERROR_LOCATION);
    return error.IsFailure() ? error : entry->Delete();
  }

  Error DeleteKey(const UChar* path) override { return DeleteSubkey(path); }

  Error Flush() override {
    // Each node is locked on its own: parents are never locked under a child.
    for (Node* node = node_.get(); node != nullptr; node = node->Parent.get()) {
      Lock lock(node->Lock_);
      if (node->ItemPtr == nullptr) continue;
      Error error = node->ItemPtr->Flush();
      if (error.IsFailure()) return error;
    }
    return Error();
  }

 private:
  // The entry at `path` (and, with `node`, its node); a missing entry is
  // 0xBE0081 (field "Key") or 0xBE0082 (field "Value") at `location`.
  Error FindEntry(ItemSort sort, const UChar* path, std::unique_ptr<NodeIterator>& entry, std::shared_ptr<Node>* node,
                  ErrorLocation location) {
    SAFE_ASSERT(path);
    const UString text = path != nullptr ? path : u"";
    Error error = FindPath(node_, sort, text, entry);
    if (error.IsFailure()) return error;
    if (entry == nullptr) {
      return sort == VALUE ? RegistryErrors::MakeWithValue(RegistryErrors::kValueNotFound, text, location)
                           : RegistryErrors::MakeWithKey(RegistryErrors::kSubkeyNotFound, text, location);
    }
    // GetNode's own errors, such as an unreadable file, are returned as they are and not turned
    // into a missing entry.
    return node != nullptr ? entry->GetNode(*node) : Error();
  }

  std::shared_ptr<Node> node_;
};

}  // namespace

bool NamesMatch(const UString& a, const UString& b) { return Upper(a) == Upper(b); }

std::unique_ptr<RegKey> MakeRootKey(std::unique_ptr<Item> rootItem) {
  // The null parent marks the root and ends the climb in Flush.
  return std::make_unique<RegKeyImpl>(std::make_shared<Node>(u"root", nullptr, std::move(rootItem)));
}

}  // namespace Common::Registry
