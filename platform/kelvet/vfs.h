// The engine's SQLite VFS: the default one, plus read-ahead for sequential
// reads of an archive file (a 1 MiB chunk is read as a run of pages, with the
// file header read between calls, which defeats the kernel's own detection),
// the look for a hot journal at the start of a read transaction served by a
// kept descriptor of the journal (journal_probes.h), and SQLite's temporary
// files kept in memory (memory_file.h), and a barrier that a commit's point
// of no return waits for.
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

// Work that must be done before a transaction's commit becomes durable, done
// meanwhile elsewhere (see SetCommitBarrier).
class CommitBarrier {
 public:
  // Blocks until the work is done; false when it failed. Called on the
  // committing thread.
  virtual bool Wait() = 0;

 protected:
  ~CommitBarrier() = default;
};

// Sets `barrier` (null clears it) for the next sync of the database file `db`
// has open, which clears it and, once the file itself is synced, waits for
// it. In a commit the database file's sync comes after the journal's and
// before the journal is invalidated, which is the commit's point of no
// return: a failed wait fails the sync, and with it the commit, which is then
// rolled back (the rollback's own syncs wait for nothing). False when `db` is
// not opened through this VFS.
bool SetCommitBarrier(sqlite3* db, CommitBarrier* barrier);

}  // namespace Kelvet
