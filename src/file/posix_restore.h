// Restore of one entry into a posix_dir (restore_chunk_processor.h), with
// the entry's extended attributes.
//
// The entry name comes from outside. It is refused (0x40007 with the
// directory's path) when it is absolute, empty, or has a component that is
// empty, "." or ".." or that IsSafeEntryName refuses; every folder on the way
// to the entry must already exist as a real directory (a symbolic link on the
// way is refused), and the entry itself is never reached through a symbolic
// link. Only extended attributes of the "user." namespace are set; records of
// other namespaces are read and left out.
#pragma once

#include "common/error.h"
#include "common/ustring.h"
#include "file/backup_context.h"

class posix_dir;

// The RSTR request: recreates the entry `name` of `directory` from the chunks
// of the context's provider. A failed restore removes the entry it created,
// unless that is a directory.
Common::Error PosixRestoreFile(posix_dir& directory, const Common::UChar* name, const BackupContext& context);
