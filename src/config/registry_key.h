// The registry emulation's public interfaces: keys and values of one opened
// registry tree.
//
// A tree is opened by OpenRegistryRoot (registry_hives.h), which returns the
// key of one hive. Keys hold named subkeys and named, typed values; names
// match without regard to letter case; key paths separate their components
// with "\" (a trailing "\" adds nothing, a leading or doubled one gives an
// empty component); value names are single components. Handles on the same
// entry of one tree share one node and see each other's changes at once;
// separate trees share nothing in memory and meet only in the registry files.
// Handles of one tree may be used from several threads.
//
// Changes reach the disk when the last handle into a first-level key's file is
// released, or earlier through Flush, which also reports the outcome.
// Operations return Common::Error (empty on success); an out slot receives a
// new object only on success.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/non_copyable.h"
#include "common/ustring.h"

namespace Common {

// The data of a value: text ("TString"), list of texts ("TMultiString"),
// u32 ("Tdword"), u64 ("Tqword") or bytes ("TBinaryValue"), in this index
// order. A default-constructed value holds an empty text.
using RegValueData =
    std::variant<UString, std::vector<UString>, std::uint32_t, std::uint64_t, std::vector<std::uint8_t>>;

class RegValue : public NonCopyable {
 public:
  virtual ~RegValue() = default;
  // Replaces `value` with the decoded data; on failure `value` is unchanged.
  virtual Error GetValue(RegValueData& value) = 0;
  virtual Error SetValue(const RegValueData& value) = 0;
  virtual Error GetName(UString& name) = 0;
};

class RegKey : public NonCopyable {
 public:
  class Iterator;
  class KeyIterator;
  class ValueIterator;

  virtual ~RegKey() = default;
  virtual Error GetName(UString& name) = 0;
  // Iterators over the subkeys or the values, or null when the key's entry
  // is gone.
  virtual std::unique_ptr<ValueIterator> GetValueIterator() = 0;
  virtual std::unique_ptr<KeyIterator> GetKeyIterator() = 0;
  // Opens the value, creating it (as an empty text) when it does not exist.
  virtual Error CreateValue(const UChar* name, std::unique_ptr<RegValue>& value) = 0;
  virtual Error OpenValue(const UChar* name, std::unique_ptr<RegValue>& value) = 0;
  virtual Error DeleteValue(const UChar* name) = 0;
  // Opens the key path, creating every missing level. `options` is ignored.
  virtual Error CreateSubkey(const UChar* path, std::unique_ptr<RegKey>& key, unsigned options) = 0;
  virtual Error OpenSubkey(const UChar* path, std::unique_ptr<RegKey>& key) = 0;
  // Deletes the key at the path with everything below it; handles on it stay
  // valid objects whose operations then fail or find nothing.
  virtual Error DeleteSubkey(const UChar* path) = 0;
  virtual Error DeleteKey(const UChar* path) = 0;
  // Writes the changes of this tree to the file of the first-level key that
  // holds this key, now, and returns the outcome. Keys above the files have
  // nothing to write.
  virtual Error Flush() = 0;
};

// Next and Get may be called only while IsValid is true.
class RegKey::Iterator : public NonCopyable {
 public:
  virtual ~Iterator() = default;
  virtual void Next() = 0;
  virtual bool IsValid() = 0;
};

class RegKey::KeyIterator : public RegKey::Iterator {
 public:
  // The current subkey, or null when it cannot be held.
  virtual std::unique_ptr<RegKey> Get() = 0;
};

class RegKey::ValueIterator : public RegKey::Iterator {
 public:
  // The current value, or null when it cannot be held.
  virtual std::unique_ptr<RegValue> Get() = 0;
};

}  // namespace Common
