// Backup of one entry of a posix_dir: the common streams (backup_writer.h),
// then the entry's extended attributes and its inode flags. Symbolic links
// are never followed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/ustring.h"
#include "file/backup_context.h"

class posix_dir;

// The BKUP request: backs up the entry `name` (one component) of `directory`,
// or the directory itself when `name` is null. Extended attributes that
// cannot be listed are left out silently, and so are inode flags that cannot
// be read or are 0.
Common::Error PosixBackupFile(posix_dir& directory, const Common::UChar* name, const BackupContext& context);

// lgetxattr of one attribute; `buffer` null asks for the size only. `size`
// receives the call's result (-1 on failure). Failure: 0x40001 or the code
// that errno maps to, with the path and the attribute name.
Common::Error GetXattr(const char* path, const char* attribute, void* buffer, std::size_t capacity, ssize_t& size);

// The names of the entry's extended attributes in listing order; a failure
// (0x4000E unless errno maps to a code) leaves `names` empty.
Common::Error GetXAttrNameList(const char* path, std::vector<std::string>& names);
