// A thin owner of one SQLite connection: prepared statements with bound
// parameters, transactions, and the mapping of SQLite results to engine
// statuses. Failures are thrown as Kelvet::Failure.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace Kelvet {

// An engine status travelling up to the function interface.
struct Failure {
  int status;
};
[[noreturn]] void Fail(int status);

class Db;

// One prepared statement; reset when it goes out of scope. Statements are
// prepared once per connection and text: the connection keeps an idle one per
// text and hands it to the next Statement of that text.
class Statement {
 public:
  Statement(Db& db, const char* sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Bind(int index, int64_t value);
  Statement& Bind(int index, std::string_view bytes);  // as BLOB, not copied
  Statement& BindText(int index, std::string_view text);
  Statement& BindNull(int index);
  // True when a row is current.
  bool Step();
  // Runs a statement that returns no row.
  void Run();

  int64_t Int(int column) const;
  std::string_view Blob(int column) const;
  bool IsNull(int column) const;

 private:
  Db& db_;
  sqlite3_stmt** idleSlot_ = nullptr;  // where the connection keeps its text's idle statement
  sqlite3_stmt* stmt_ = nullptr;
};

class Db {
 public:
  // Opens the file; readOnly opens without write access. Throws Failure.
  Db(const std::string& path, bool create, bool readOnly);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  sqlite3* Handle() const { return db_; }
  void Exec(const char* sql);
  int64_t LastInsertId() const;
  int Changes() const;
  // A count that grows with every row this connection inserts, updates or
  // deletes and with every change it takes back: equal counts of one
  // connection mean that it changed nothing in between.
  int64_t ContentChanges() const;
  // Runs a ROLLBACK statement (`sql`); failures are not reported, as a
  // rollback is what is done after one. Counted by ContentChanges.
  void Rollback(const char* sql);
  // Counts a change taken back without Rollback (SQLite's own, after a
  // failed COMMIT).
  void NoteUndone() { ++undone_; }
  // Maps a SQLite result (with the connection's system errno) to a status.
  int StatusOf(int rc) const;
  [[noreturn]] void Throw(int rc) const;
  // The data version: changes when another connection commits.
  int64_t DataVersion();

  // Read transactions. BeginRead begins one unless a transaction is open
  // already, and tells whether the caller ends it (EndRead: commits, or rolls
  // back what stops the commit). While a thread holds its reads (HoldReads,
  // nested), the transaction its first read begins stays open after that read,
  // so its later reads see one snapshot and lock the file and look at the
  // journal once; ReleaseReads ends it. Callers serialise these calls.
  [[nodiscard]] bool BeginRead();
  void EndRead();
  void HoldReads();
  void ReleaseReads();
  // Ends a held read transaction of another thread, so that the calling
  // thread sees the file as it is now; its holder's next read begins anew.
  void LeaveOthersRead();
  // Ends the held read transaction, if one is open: a write transaction
  // begins outside it.
  void LeaveHeldRead();

  // Nothing is open on the connection: no transaction, no hold of reads and
  // no statement in use (see IdleConnections).
  bool Quiet() const;
  // Gives back the page cache's memory; the schema and the idle statements
  // stay.
  void ReleaseMemory();

 private:
  friend class Statement;
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  // The idle prepared statement of `sql`, or a newly prepared one when none is
  // idle (also when one of that text is in use). `idleSlot` is set to where
  // the text's idle statement is kept (valid while the connection is open).
  sqlite3_stmt* Acquire(const char* sql, sqlite3_stmt**& idleSlot);
  // Resets a statement and keeps it idle in its slot, or finalizes it when one
  // of its text is idle already.
  void Release(sqlite3_stmt** idleSlot, sqlite3_stmt* stmt);

  sqlite3* db_ = nullptr;
  std::thread::id holder_;
  int holds_ = 0;
  // Whether the open read transaction belongs to the hold.
  bool heldOpen_ = false;
  int64_t undone_ = 0;  // rollbacks, counted by ContentChanges
  // Null while the statement of that text is in use. Entries stay until the
  // connection closes: Statements keep their addresses.
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> idle_;
};

// BEGIN IMMEDIATE ... COMMIT; rolled back unless Commit ran.
class Transaction {
 public:
  explicit Transaction(Db& db, bool immediate = true);
  ~Transaction();
  void Commit();

 private:
  Db& db_;
  bool open_ = true;
};

}  // namespace Kelvet
