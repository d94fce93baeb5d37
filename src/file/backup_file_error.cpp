/*
 * Wraps the failure of one entry in a general backup error that carries path and name as fields
 * and keeps the original error as its reason.
 */
#include "file/backup_file_error.h"

#include "file/file.h"

namespace {

const Common::ErrorFieldKind kBackupFileFields("path,name,$module", {{"path", Common::ErrorFieldType::WideText},
                                                                     {"name", Common::ErrorFieldType::WideText}});

}  // namespace

Common::Error MakeBackupFileError(const Common::Error& reason, const Common::UChar* path, const Common::UChar* name,
                                  Common::ErrorLocation location) {
  // The values follow the field order, path first; null becomes an empty string.
  Common::Error error(FileErrors::kBackupError, FileErrors::Text(FileErrors::kBackupError), kBackupFileFields,
                      {path ? path : u"", name ? name : u""}, location);
  error.AddReason(reason);
  return error;
}
