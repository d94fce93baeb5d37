// The backup stream writer: writes one directory entry as typed streams
// (backup_context.h) in the order Attributes, Data, Times, UnixInfo; the
// POSIX part (posix_backup.h) adds ExtendedAttributes and InodeFlags. Each
// stream is created only when it is due, written in buffers of at most 16384
// bytes and released right after its records, on success and on failure.
// Nothing is written to the file system.
#pragma once

#include "common/error.h"
#include "common/ustring.h"
#include "file/backup_context.h"
#include "file/dir.h"

// Backs up the entry `name` of `directory` (one component), or the directory
// itself when `name` is null (metadata only). The data of a regular entry is
// read unless the context has SkipData. A failure of the entry's streams is
// wrapped in 0x40019 with the directory's path and the entry's name; a
// failure to find or open the entry is returned as the directory reports it.
Common::Error CommonBackupFile(i_dir& directory, const Common::UChar* name, const BackupContext& context);

// Writes Attributes, Data (when `data` is given), Times and UnixInfo for the
// entry that `entry` stands on.
Common::Error CommonBackupFile(i_file* data, i_dir::iterator* entry, const BackupContext& context);

// Copies `file` into `stream`, one Write per buffer; an empty file writes
// nothing. Checks the callback for cancellation around every read.
Common::Error BackupPlainStream(i_file& file, BackupOutputStream& stream, const BackupContext& context);

// Allocates one buffer of `size` bytes on `stream`, copies `bytes` into it,
// writes it and returns the stream's error (moved out of the stream).
Common::Error WriteBackupRecord(BackupOutputStream& stream, const void* bytes, std::size_t size);
