/*
 * Turns the last error left by an open into a returned or thrown one. ThrowIfError picks the
 * object that holds the failure and lets GetError take it out.
 */
#include "vfs/open_checks.h"

#include "common/safe_assert.h"

namespace FileManagement {

Common::Error GetError(file_object* object) {
  if (!object) {
    return Common::Error(FileErrors::kOpenError, FileErrors::Text(FileErrors::kOpenError),
                         ERROR_LOCATION_AT("GetError", 61));
  }
  if (!object->HasError()) return Common::NoError;
  return object->TakeError();
}

void ThrowIfError(file_object* object, file_object& creator) {
  file_object* examined = object;
  if (object) {
    // Only one side is expected to hold the failure.
    if (creator.HasError()) Common::SafeAssertFailed("!(object && creator.Bad())", __FILE__, 136);
  } else if (creator.HasError()) {
    // The error is taken out of the creator, so a later check does not find it again.
    examined = &creator;
  } else {
    Common::ThrowError(Common::Error(FileErrors::kOpenError, FileErrors::Text(FileErrors::kOpenError),
                                     ERROR_LOCATION_AT("ThrowIfError", 134)));
  }
  Common::Error error = GetError(examined);
  if (error.IsFailure()) Common::ThrowError(error);
}

}  // namespace FileManagement
