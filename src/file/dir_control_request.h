// The control requests that a posix_dir answers (IOCTL). Each record starts
// with its code; the caller owns the record, the directory only reads it and
// writes the out fields. The outcome is the directory's last error.
#pragma once

#include <cstdint>

#include "common/ustring.h"
#include "file/backup_context.h"
#include "file/file.h"

// "STME": sets the access and modification time of an entry (a symbolic link
// is refused with 0x4000E and left as it is). Times in ms since 1970-01-01 UTC.
struct DirSetTimesRequest {
  std::uint64_t code = MakeIoctlCode("STME");
  const Common::UChar* name = nullptr;  // relative to the directory
  std::int64_t modificationTime = 0;
  std::int64_t creationTime = 0;  // carried, not applied
  std::int64_t accessTime = 0;
};

// "GSYP": the device of the file system that holds the directory (or, when it
// no longer exists, its nearest existing ancestor) and the directory's full
// path. The out fields are written only on success.
struct DirDeviceRequest {
  std::uint64_t code = MakeIoctlCode("GSYP");
  std::uint64_t reserved1 = 0;
  std::uint64_t reserved2 = 0;
  const Common::UChar* fullPath = nullptr;  // out: owned by the directory
  std::uint32_t major = 0;                  // out
  std::uint32_t minor = 0;                  // out
};

// "BKUP": backs up the entry `name`, or the directory itself when `name` is
// null, into the context's streams (posix_backup.h).
struct DirBackupRequest {
  std::uint64_t code = MakeIoctlCode("BKUP");
  BackupContext context;
  const Common::UChar* name = nullptr;
};

// "RSTR": recreates the entry `name` from the context's chunks (posix_restore.h).
struct DirRestoreRequest {
  std::uint64_t code = MakeIoctlCode("RSTR");
  BackupContext context;
  const Common::UChar* name = nullptr;
};
