// The engine's SQLite VFS: the default one, plus read-ahead for sequential
// reads of an archive file (a 1 MiB chunk is read as a run of pages, with the
// file header read between calls, which defeats the kernel's own detection),
// the look for a hot journal at the start of a read transaction served by a
// kept descriptor of the journal (journal_probes.h), and SQLite's temporary
// files kept in memory (memory_file.h).
#pragma once

#include <cstdint>
#include <utility>

struct sqlite3;

namespace Kelvet {

// (device, inode) of a file.
using FileIdentity = std::pair<uint64_t, uint64_t>;

// The name to open connections with; registered on first use.
const char* EngineVfsName();

// The identity of the database file `db` has open (through this VFS); false
// when it cannot be told.
bool MainFileIdentity(sqlite3* db, FileIdentity& identity);

}  // namespace Kelvet
