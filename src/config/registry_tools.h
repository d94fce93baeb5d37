// One-call operations on an open registry key.
#pragma once

#include "config/registry_key.h"

namespace Common {

// OpenValue and GetValue.
Error RegKeyReadValue(RegKey& key, const UChar* name, RegValueData& value);
// CreateValue and SetValue.
Error RegKeyWriteValue(RegKey& key, const UChar* name, const RegValueData& value);
// DeleteValue; a value that does not exist counts as deleted.
Error RegKeyDeleteValue(RegKey& key, const UChar* name);

// Opens the key path below `parent`, creating every missing level. Levels
// are separated by "\" or "/"; separators at the end are ignored; a path of
// separators only fails with 0xBE0080.
Error CreateKeyRecursive(std::unique_ptr<RegKey>& key, RegKey& parent, const UString& path);
// The same; a failure becomes 0xBE0010 (field "path") with it as reason.
Error CreateRegistryKeyRecursive(std::unique_ptr<RegKey>& key, RegKey& parent, const UString& path);

}  // namespace Common
