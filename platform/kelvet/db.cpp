/*
 * Owns one SQLite connection, lends out its prepared statements and turns SQLite results into
 * thrown Failures. A Statement takes its statement from the cache idle_ through Acquire and gives
 * it back through Release, so the Db must outlive it. A hold keeps the transaction of BeginRead
 * open across calls, tracked by holder_, holds_ and heldOpen_; a Transaction ends it before
 * writing. The connection is opened without SQLite's own mutex, so calls from several threads must
 * not overlap.
 */
#include "platform/kelvet/db.h"

#include <cerrno>
#include <utility>

#include "platform/kelvet/kelvet.h"
#include "platform/kelvet/vfs.h"

namespace Kelvet {

void Fail(int status) { throw Failure{status}; }

// Acquire writes idleSlot_ while stmt_ is being initialised. This works because idleSlot_ is
// declared before stmt_; declared after it, its default initialiser would set the slot back to
// null.
Statement::Statement(Db& db, const char* sql) : db_(db), stmt_(db.Acquire(sql, idleSlot_)) {}

Statement::~Statement() { db_.Release(idleSlot_, stmt_); }

Statement& Statement::Bind(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) db_.Throw(rc);
  return *this;
}

// SQLite reads the bytes in place, so they must live until the last Step; a temporary is fine only
// inside one chained expression that ends in Run.
Statement& Statement::Bind(int index, std::string_view bytes) {
  // A zero-length blob is bound as an empty blob, not as NULL.
  int rc = sqlite3_bind_blob64(stmt_, index, bytes.data() ? bytes.data() : "", bytes.size(), SQLITE_STATIC);
  if (rc != SQLITE_OK) db_.Throw(rc);
  return *this;
}

Statement& Statement::BindText(int index, std::string_view text) {
  int rc = sqlite3_bind_text64(stmt_, index, text.data() ? text.data() : "", text.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) db_.Throw(rc);
  return *this;
}

Statement& Statement::BindNull(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) db_.Throw(rc);
  return *this;
}

bool Statement::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  db_.Throw(rc);
}

void Statement::Run() {
  while (Step()) {
  }
}

int64_t Statement::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

// The view points into SQLite's memory and holds until the next Step or the end of the Statement.
// NULL and an empty blob both give an empty view; IsNull tells them apart.
std::string_view Statement::Blob(int column) const {
  const void* data = sqlite3_column_blob(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  return {static_cast<const char*>(data), static_cast<size_t>(size)};
}

bool Statement::IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

Db::Db(const std::string& path, bool create, bool readOnly) {
  int flags = readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
  flags |= SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE;
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, EngineVfsName());
  if (rc != SQLITE_OK) {
    int status = db_ ? StatusOf(rc) : AR_ERR_NO_MEMORY;
    if ((rc & 0xff) == SQLITE_CANTOPEN) status = create ? AR_ERR_IO : AR_ERR_NOT_FOUND;
    // SQLite may hand back a connection even when opening fails, and no destructor runs for a
    // constructor that throws. StatusOf comes before the close because it reads the connection's
    // errno.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    Fail(status);
  }
  sqlite3_extended_result_codes(db_, 1);
}

Db::~Db() {
  LeaveHeldRead();
  for (auto& [sql, stmt] : idle_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

sqlite3_stmt* Db::Acquire(const char* sql, sqlite3_stmt**& idleSlot) {
  auto it = idle_.find(std::string_view(sql));
  if (it != idle_.end() && it->second) {
    idleSlot = &it->second;
    // Null marks the statement as in use. A nested Statement of the same text then prepares a
    // second one; the inner one, released first, fills the slot and the outer one is finalized.
    return std::exchange(it->second, nullptr);
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) Throw(rc);
  if (it == idle_.end()) it = idle_.emplace(sql, nullptr).first;
  idleSlot = &it->second;
  return stmt;
}

void Db::Release(sqlite3_stmt** idleSlot, sqlite3_stmt* stmt) {
  // Resetting drops the bound blobs, which the statement does not own.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  if (!*idleSlot) {
    *idleSlot = stmt;
  } else {
    sqlite3_finalize(stmt);
  }
}

void Db::Exec(const char* sql) {
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) Throw(rc);
}

int64_t Db::LastInsertId() const { return sqlite3_last_insert_rowid(db_); }
int Db::Changes() const { return sqlite3_changes(db_); }

// SQLite's total does not go down on a rollback, so undone_ marks it: from 4, an insert gives 5
// and its rollback 6.
int64_t Db::ContentChanges() const { return sqlite3_total_changes64(db_) + undone_; }

void Db::Rollback(const char* sql) {
  ++undone_;
  sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
}

int Db::StatusOf(int rc) const {
  switch (rc & 0xff) {
    case SQLITE_OK: return AR_OK;
    case SQLITE_FULL: return AR_ERR_NO_SPACE;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return AR_ERR_BUSY;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT: return AR_ERR_CORRUPT;
    case SQLITE_READONLY:
    case SQLITE_PERM: return AR_ERR_READONLY;
    case SQLITE_NOMEM: return AR_ERR_NO_MEMORY;
    case SQLITE_TOOBIG:
    case SQLITE_RANGE:
    case SQLITE_MISUSE: return AR_ERR_INVALID;
    case SQLITE_IOERR: {
      // A write cut short by a full disk or by the file size limit.
      int e = db_ ? sqlite3_system_errno(db_) : 0;
      if (e == ENOSPC || e == EFBIG || e == EDQUOT) return AR_ERR_NO_SPACE;
      return AR_ERR_IO;
    }
    default: return AR_ERR_IO;
  }
}

void Db::Throw(int rc) const { Fail(StatusOf(rc)); }

int64_t Db::DataVersion() {
  Statement s(*this, "PRAGMA data_version");
  s.Step();
  return s.Int(0);
}

bool Db::BeginRead() {
  if (!sqlite3_get_autocommit(db_)) return false;
  Statement(*this, "BEGIN").Run();
  // The caller is told false although a transaction was begun, because the hold ends it. Under
  // another thread's hold the caller gets true and ends it itself.
  if (holds_ > 0 && holder_ == std::this_thread::get_id()) {
    heldOpen_ = true;
    return false;
  }
  return true;
}

void Db::EndRead() {
  try {
    Statement(*this, "COMMIT").Run();
  } catch (...) {
    // A transaction left open would keep every later call inside it.
    Rollback("ROLLBACK");
  }
}

void Db::LeaveHeldRead() {
  if (!heldOpen_) return;
  heldOpen_ = false;
  if (!sqlite3_get_autocommit(db_)) EndRead();
}

bool Db::Quiet() const {
  if (!sqlite3_get_autocommit(db_) || holds_ > 0 || heldOpen_) return false;
  // Every statement the connection has is an idle one.
  size_t idle = 0;
  for (const auto& [sql, stmt] : idle_) idle += stmt ? 1 : 0;
  size_t prepared = 0;
  for (sqlite3_stmt* stmt = sqlite3_next_stmt(db_, nullptr); stmt; stmt = sqlite3_next_stmt(db_, stmt)) ++prepared;
  // A statement in use left its slot null or is an extra one, so prepared exceeds idle: two cached
  // texts with one in use give 2 against 1.
  return prepared == idle;
}

void Db::ReleaseMemory() { (void)sqlite3_db_release_memory(db_); }

void Db::HoldReads() {
  const std::thread::id self = std::this_thread::get_id();
  if (holds_ > 0 && holder_ != self) LeaveHeldRead();
  // A new thread takes the hold over and counts from 0. If one thread held twice and another calls
  // this, holds_ becomes 1 and the first thread's releases are ignored.
  if (holds_ == 0 || holder_ != self) holds_ = 0;
  holder_ = self;
  ++holds_;
}

void Db::ReleaseReads() {
  if (holds_ == 0 || holder_ != std::this_thread::get_id()) return;
  if (--holds_ == 0) LeaveHeldRead();
}

void Db::LeaveOthersRead() {
  if (heldOpen_ && holder_ != std::this_thread::get_id()) LeaveHeldRead();
}

Transaction::Transaction(Db& db, bool immediate) : db_(db) {
  db.LeaveHeldRead();
  db.Exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction() {
  if (open_) db_.Rollback("ROLLBACK");
}

void Transaction::Commit() {
  db_.Exec("COMMIT");
  // Reached only when COMMIT succeeded; a failed one throws and leaves the rollback to the
  // destructor.
  open_ = false;
}

}  // namespace Kelvet
