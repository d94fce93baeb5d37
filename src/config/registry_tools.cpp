/*
 * Bundles the steps for one value or one key path into single calls on an open registry key. The
 * value helpers hold the value handle for the length of one call only. Path creation tries the
 * whole path first and, when that does not open, recurses on the part before the last separator,
 * so missing levels appear from the top down.
 */
#include "config/registry_tools.h"

#include "common/safe_assert.h"
#include "config/registry_errors.h"

namespace Common {

namespace {

bool IsSeparator(UChar c) { return c == u'\\' || c == u'/'; }

}  // namespace

Error RegKeyReadValue(RegKey& key, const UChar* name, RegValueData& value) {
  std::unique_ptr<RegValue> handle;
  Error error = key.OpenValue(name, handle);
  return error.IsFailure() ? error : handle->GetValue(value);
}

Error RegKeyWriteValue(RegKey& key, const UChar* name, const RegValueData& value) {
  std::unique_ptr<RegValue> handle;
  Error error = key.CreateValue(name, handle);
  return error.IsFailure() ? error : handle->SetValue(value);
}

Error RegKeyDeleteValue(RegKey& key, const UChar* name) {
  Error error = key.DeleteValue(name);
  return error.GetCode() == RegistryErrors::kValueNotFound ? Error() : error;
}

Error CreateKeyRecursive(std::unique_ptr<RegKey>& key, RegKey& parent, const UString& path) {
  UString trimmed = path;
  while (!trimmed.empty() && IsSeparator(trimmed.back())) trimmed.pop_back();
  if (trimmed.empty()) return RegistryErrors::Make(RegistryErrors::kSubkeyPathInvalid, ERROR_LOCATION);
  // The error of a failed open is dropped, whatever its cause; the caller sees the one from
  // creating instead.
  if (parent.OpenSubkey(trimmed.c_str(), key).IsSuccess()) return Error();
  const std::size_t separator = trimmed.find_last_of(u"\\/");
  if (separator == UString::npos) return parent.CreateSubkey(trimmed.c_str(), key, 0);
  // "A/B\" was trimmed to "A/B", so the head is "A" and "B" is created below it. A path such as
  // "/A" that does not open leaves an empty head, which the next call refuses.
  const UString head = trimmed.substr(0, separator);
  SAFE_ASSERT(separator < trimmed.length() - 1);
  std::unique_ptr<RegKey> headKey;
  Error error = CreateKeyRecursive(headKey, parent, head);
  if (error.IsFailure()) return error;
  return headKey->CreateSubkey(trimmed.substr(separator + 1).c_str(), key, 0);
}

Error CreateRegistryKeyRecursive(std::unique_ptr<RegKey>& key, RegKey& parent, const UString& path) {
  Error error = CreateKeyRecursive(key, parent, path);
  if (error.IsSuccess()) return error;
  return RegistryErrors::MakeWithPath(RegistryErrors::kKeyPathNotCreated, path, ERROR_LOCATION).AddReason(error);
}

}  // namespace Common
