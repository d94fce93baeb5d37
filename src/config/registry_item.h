// The storage contract under a registry tree: every key or value node of a
// tree owns one Item, which reaches its storage. Backends implement it for
// the fixed hive tree and the configuration folders (registry_hives.h) and
// for the registry files (registry_file.h). Items are used under the lock of
// the node that owns them.
#pragma once

#include <memory>

#include "common/error.h"
#include "common/non_copyable.h"
#include "common/ustring.h"

namespace Common::Registry {

enum ItemSort { KEY = 0, VALUE = 1 };

// A configuration folder: a first-level key named N is the file
// folder + "/" + prefix + N + suffix.
struct MountedDir {
  UString folder;
  UString prefix;
  UString suffix;
};

class ItemIterator;
class ItemProps;

class Item : private NonCopyable {
 public:
  virtual ~Item() = default;
  // An iterator over this item's entries, or null.
  virtual std::unique_ptr<ItemIterator> GetIterator() = 0;
  // The properties of a value, or null for items without a value's data.
  virtual std::unique_ptr<ItemProps> GetProps() = 0;
  // Told just before the item is destroyed because its entry was deleted.
  virtual void MarkDeleted() = 0;
  // Creates a new entry (the caller has looked for an existing one).
  virtual Error CreateSubitem(ItemSort sort, const UString& name, std::unique_ptr<Item>& item) = 0;
  // Writes pending changes to storage now. Default: nothing to write.
  virtual Error Flush() { return Error(); }
};

class ItemIterator : private NonCopyable {
 public:
  virtual ~ItemIterator() = default;
  virtual void Next() = 0;
  virtual bool IsValid() = 0;
  virtual UString GetName() = 0;
  virtual ItemSort GetSort() = 0;
  virtual Error Open(std::unique_ptr<Item>& item) = 0;
  // Removes the current entry from storage.
  virtual Error Delete() = 0;
};

class ItemProps : private NonCopyable {
 public:
  virtual ~ItemProps() = default;
  // "" when absent.
  virtual UString GetProperty(const UString& name) = 0;
  virtual void SetProperty(const UString& name, const UString& text) = 0;
  virtual UString GetText() = 0;
  virtual void SetText(const UString& text) = 0;
};

class ItemFab {
 public:
  virtual ~ItemFab() = default;
  // The item of a configuration folder.
  virtual Error Create(const MountedDir& mount, std::unique_ptr<Item>& item) = 0;
};

}  // namespace Common::Registry
