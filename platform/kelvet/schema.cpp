// The tables of an archive file and its format: created for a new file,
// checked when opened, and format 1 moved on to format 2 by a writer.
#include "platform/kelvet/engine.h"

namespace Kelvet {

namespace {

// Format 1 kept chunk bodies in the database; format 2 keeps them in the data
// file. A writer moves a format 1 file to format 2 (its chunks stay where
// they are and are read from there).
constexpr int kFirstFormat = 1;
constexpr int kFormat = 2;

const char* const kSchema[] = {
    "CREATE TABLE config(name TEXT PRIMARY KEY, value BLOB NOT NULL)",
    "CREATE TABLE meta(key INTEGER PRIMARY KEY, value BLOB NOT NULL)",
    "CREATE TABLE slices(number INTEGER PRIMARY KEY AUTOINCREMENT, type INTEGER NOT NULL, state INTEGER NOT NULL,"
    " created_ms INTEGER NOT NULL, committed_ms INTEGER NOT NULL DEFAULT 0, user_size INTEGER NOT NULL DEFAULT 0,"
    " stored_size INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE versions(id INTEGER PRIMARY KEY, key BLOB NOT NULL, parent BLOB NOT NULL, slice INTEGER NOT NULL,"
    " kind INTEGER NOT NULL, complete INTEGER NOT NULL, content INTEGER, UNIQUE(key, slice))",
    "CREATE INDEX versions_parent ON versions(parent, key, slice)",
    "CREATE INDEX versions_slice ON versions(slice)",
    "CREATE INDEX versions_content ON versions(content)",
    "CREATE TABLE streams(content INTEGER NOT NULL, stream INTEGER NOT NULL, size INTEGER NOT NULL,"
    " PRIMARY KEY(content, stream)) WITHOUT ROWID",
    "CREATE TABLE chunks(id INTEGER PRIMARY KEY, content INTEGER NOT NULL, stream INTEGER NOT NULL,"
    " idx INTEGER NOT NULL, data BLOB NOT NULL, UNIQUE(content, stream, idx))",
    "CREATE TABLE passwords(id BLOB PRIMARY KEY, salt BLOB NOT NULL, n INTEGER NOT NULL, r INTEGER NOT NULL,"
    " p INTEGER NOT NULL, wrapped BLOB NOT NULL)",
};

// What format 2 adds to format 1.
const char* const kDataFileSchema[] = {
    ("CREATE TABLE extents(content INTEGER NOT NULL, stream INTEGER NOT NULL, idx INTEGER NOT NULL,"
     " pos INTEGER NOT NULL, size INTEGER NOT NULL, PRIMARY KEY(content, stream, idx)) WITHOUT ROWID"),
    "CREATE INDEX extents_pos ON extents(pos)",
    "CREATE TABLE free_space(pos INTEGER PRIMARY KEY, size INTEGER NOT NULL, ready INTEGER NOT NULL)",
    "CREATE INDEX free_space_fit ON free_space(ready, size)",
};

}  // namespace

void Archive::InitSchema() {
  Statement probe(*db_, "SELECT count(*) FROM sqlite_schema WHERE name='config'");
  probe.Step();
  if (probe.Int(0) == 0) {
    Statement any(*db_, "SELECT count(*) FROM sqlite_schema");
    any.Step();
    if (any.Int(0) != 0) Fail(AR_ERR_CORRUPT);
    // Free pages are handed back to the file system by incremental vacuum.
    db_->Exec("PRAGMA auto_vacuum=INCREMENTAL");
    RunDurable([&] {
      for (const char* sql : kSchema) db_->Exec(sql);
      for (const char* sql : kDataFileSchema) db_->Exec(sql);
      Statement(*db_, "INSERT INTO config(name, value) VALUES('format', ?1)").Bind(1, int64_t{kFormat}).Run();
    });
    firstFormat_ = false;
    inlineChunks_ = false;
    return;
  }
  if (IsFirstFormat()) {
    RunDurable([&] {
      for (const char* sql : kDataFileSchema) db_->Exec(sql);
      Statement(*db_, "UPDATE config SET value=?1 WHERE name='format'").Bind(1, int64_t{kFormat}).Run();
    });
    vqn_log(VQN_LOG_INFO, "Archive '%s': moved to format %d; its stored chunks stay in the database.", path_.c_str(),
            kFormat);
  }
  firstFormat_ = false;
  Statement any(*db_, "SELECT EXISTS(SELECT 1 FROM chunks)");
  any.Step();
  inlineChunks_ = any.Int(0) != 0;
}

bool Archive::IsFirstFormat() {
  Statement s(*db_, "SELECT value FROM config WHERE name='format'");
  if (!s.Step()) Fail(AR_ERR_CORRUPT);
  int64_t format = s.Int(0);
  if (format != kFirstFormat && format != kFormat) Fail(AR_ERR_CORRUPT);
  return format == kFirstFormat;
}

}  // namespace Kelvet
