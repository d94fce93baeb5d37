/*
 * Each operation works on a tree of its own: open the hive, go down to the key, act on one value,
 * and let the key go at the end of the call. Reads open the tree read-only, writes create the path
 * on the way, and deletes open it for writing without creating the key.
 */
#include "config/registry_helpers.h"

namespace Common {

Error RegistryOpenKey(std::uint32_t hive, const UChar* path, std::unique_ptr<RegKey>& key, bool readOnly) {
  std::unique_ptr<RegKey> hiveKey;
  Error error = OpenRegistryRoot(hiveKey, hive, readOnly);
  return error.IsFailure() ? error : hiveKey->OpenSubkey(path, key);
}

Error RegistryCreateKey(std::uint32_t hive, const UChar* path, std::unique_ptr<RegKey>& key) {
  std::unique_ptr<RegKey> hiveKey;
  Error error = OpenRegistryRoot(hiveKey, hive, false);
  return error.IsFailure() ? error : hiveKey->CreateSubkey(path, key, 0);
}

Error RegistryGetValue(std::uint32_t hive, const UChar* path, const UChar* name, RegValueData& value) {
  std::unique_ptr<RegKey> key;
  Error error = RegistryOpenKey(hive, path, key, true);
  return error.IsFailure() ? error : RegKeyReadValue(*key, name, value);
}

Error RegistrySetValue(std::uint32_t hive, const UChar* path, const UChar* name, const RegValueData& value) {
  std::unique_ptr<RegKey> key;
  Error error = RegistryCreateKey(hive, path, key);
  if (error.IsSuccess()) error = RegKeyWriteValue(*key, name, value);
  // Releasing the key would write the file too, but a destructor cannot return the error.
  if (error.IsSuccess()) error = key->Flush();
  return error;
}

Error RegistryDeleteValue(std::uint32_t hive, const UChar* path, const UChar* name) {
  std::unique_ptr<RegKey> key;
  Error error = RegistryOpenKey(hive, path, key, false);
  // Only a missing key ends here as success; other failures to open are returned below.
  if (error.GetCode() == RegistryErrors::kSubkeyNotFound) return Error();
  if (error.IsSuccess()) error = RegKeyDeleteValue(*key, name);
  if (error.IsSuccess()) error = key->Flush();
  return error;
}

}  // namespace Common
