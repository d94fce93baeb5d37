// SQLite's temporary files held in memory: statement journals (one per call
// of the engine, which runs in a savepoint), the journals of temporary
// databases, transient tables and indexes, and sorter runs. They never touch
// the disk, so a call still runs (and a deletion still frees room) when the
// disk is full, and none is left behind by a crash; a crash loses nothing,
// since the main rollback journal alone restores an archive.
//
// A memory file grows in blocks of 64 KiB that it keeps until it is closed,
// so that a statement journal, written again from its start by every call of
// an open batch, costs a copy per page and no allocation once it has grown;
// a statement journal gives back all but its first blocks each time it starts
// again.
#pragma once

#include <cstddef>

struct sqlite3_file;

namespace Kelvet {

// Whether SQLite opens one of its temporary files (they have no name, or a
// temporary kind).
bool IsTemporaryFile(const char* name, int flags);

// The bytes a memory file takes of an sqlite3_file's space.
std::size_t MemoryFileBytes();

// Makes an empty memory file in `file`, which has MemoryFileBytes() of room,
// for an open with `flags` (SQLITE_OPEN_SUBJOURNAL: a statement journal); its
// xClose frees it. SQLITE_OK, or SQLITE_NOMEM (and no file) without memory.
int OpenMemoryFile(sqlite3_file* file, int flags);

}  // namespace Kelvet
