// The error that wraps every failure of backing up one entry of a directory.
#pragma once

#include "common/error.h"
#include "common/ustring.h"

// 0x40019 "Error occurred while backing up." with the wide-text fields "path"
// (the directory's full path) and "name" (the entry's name), either of which
// may be null; `reason` becomes its reason.
Common::Error MakeBackupFileError(const Common::Error& reason, const Common::UChar* path, const Common::UChar* name,
                                  Common::ErrorLocation location);
