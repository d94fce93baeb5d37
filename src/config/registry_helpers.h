// Reading, writing and deleting single registry values by hive, key path and
// value name. Every call opens its own registry tree and releases it before
// it returns; calls that change a value write the key's file before they
// return and report a failed write. A value written by RegistrySetValue is
// seen by every later RegistryGetValue in any thread or process.
#pragma once

#include <cstdint>
#include <variant>

#include "config/registry_errors.h"
#include "config/registry_hives.h"
#include "config/registry_key.h"
#include "config/registry_tools.h"

namespace Common {

// OpenRegistryRoot and OpenSubkey of the path. The key's file is written
// when the caller releases the key (or calls Flush).
Error RegistryOpenKey(std::uint32_t hive, const UChar* path, std::unique_ptr<RegKey>& key, bool readOnly);
// OpenRegistryRoot and CreateSubkey of the path.
Error RegistryCreateKey(std::uint32_t hive, const UChar* path, std::unique_ptr<RegKey>& key);
// Reads through a read-only tree: 0xBE0081 for a missing key, 0xBE0082 for a
// missing value, 0xBE0062 or 0xBE0063 for data that does not decode.
Error RegistryGetValue(std::uint32_t hive, const UChar* path, const UChar* name, RegValueData& value);
// Creates the key path and the value as needed and writes the file.
Error RegistrySetValue(std::uint32_t hive, const UChar* path, const UChar* name, const RegValueData& value);
// Deletes the value; a missing key or value counts as deleted.
Error RegistryDeleteValue(std::uint32_t hive, const UChar* path, const UChar* name);

// Reads a value of the kind T (UString, std::vector<UString>, std::uint32_t,
// std::uint64_t or std::vector<std::uint8_t>); a value of another kind fails
// with 0xBE0083 and `out` is unchanged.
template <typename T>
Error RegistryReadValue(std::uint32_t hive, const UChar* path, const UChar* name, T& out) {
  RegValueData value;
  Error error = RegistryGetValue(hive, path, name, value);
  if (error.IsFailure()) return error;
  if (!std::holds_alternative<T>(value)) {
    return RegistryErrors::Make(RegistryErrors::kValueKindMismatch, ERROR_LOCATION_AT("RegistryReadValue", __LINE__));
  }
  out = std::get<T>(std::move(value));
  return Error();
}

}  // namespace Common
