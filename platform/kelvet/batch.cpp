// The writer's batch transactions with a savepoint per call, read
// transactions, and durable commits.
#include <utility>
#include <vector>

#include "platform/kelvet/engine.h"

namespace Kelvet {

namespace {

// A batch is committed after this many bytes or calls: each commit costs a
// sync of the data file and of the database.
constexpr uint64_t kBatchBytes = 64ull << 20;
constexpr int kBatchCalls = 2000;

}  // namespace

void Archive::BeginWrite() {
  RequireWritable();
  if (!batchOpen_) {
    db().LeaveHeldRead();
    db().Exec("BEGIN IMMEDIATE");
    batchOpen_ = true;
    batchBytes_ = 0;
    batchCalls_ = 0;
    batchMark_ = dataEnd_;
  }
  // Prepared once per connection, as every statement of a call is.
  Statement(db(), "SAVEPOINT call").Run();
  callMark_ = dataEnd_;
}

void Archive::EndWrite(bool ok, uint64_t bytes) {
  if (!db_ || !batchOpen_) return;
  sqlite3* h = db_->Handle();
  if (!ok) {
    sqlite3_exec(h, "ROLLBACK TO call", nullptr, nullptr, nullptr);
    sqlite3_exec(h, "RELEASE call", nullptr, nullptr, nullptr);
    RewindData(callMark_);
    if (sqlite3_get_autocommit(h)) {
      // SQLite gave up the whole batch (it may on a full disk or an I/O
      // error): calls reported done since the last batch are gone. Refuse
      // further writes until the handle is reopened, so that nobody builds on
      // them.
      batchOpen_ = false;
      batchLost_ = true;
      slicesLoaded_ = false;
      ChunksChanged();
      RewindData(batchMark_);
      vqn_log(VQN_LOG_ERROR, "Archive '%s': uncommitted writes were lost; reopen the archive.", path_.c_str());
    }
    return;
  }
  Statement(db(), "RELEASE call").Run();
  batchBytes_ += bytes;
  ++batchCalls_;
  if (batchBytes_ >= kBatchBytes || batchCalls_ >= kBatchCalls) CommitBatch();
}

// Without it each statement of a call is a transaction of its own, and each
// locks the file and looks at the journal again.
ReadScope::ReadScope(Archive& archive) : archive_(archive), open_(archive.db().BeginRead()) {}

ReadScope::~ReadScope() {
  if (open_) archive_.db().EndRead();
}

void Archive::CommitBatch() {
  if (!batchOpen_) return;
  auto lose = [&] {
    batchOpen_ = false;
    batchLost_ = true;
    slicesLoaded_ = false;
    ChunksChanged();
    RewindData(batchMark_);
  };
  // The chunks are durable before the rows that refer to them commit. A data
  // file that cannot be synced may have lost them: the batch goes.
  try {
    if (data_) data_->Sync();
  } catch (const Failure&) {
    sqlite3_exec(db_->Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    lose();
    vqn_log(VQN_LOG_ERROR, "Archive '%s': the data file could not be synced; uncommitted writes were lost.",
            path_.c_str());
    throw;
  }
  int rc = sqlite3_exec(db().Handle(), "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    if (sqlite3_get_autocommit(db_->Handle())) lose();
    db_->Throw(rc);
  }
  batchOpen_ = false;
}

void Archive::RunDurable(const std::function<void()>& body) {
  CommitBatch();
  db().LeaveHeldRead();
  // Other transactions run with synchronous=NORMAL; the sync level is raised
  // for this one only (it must be set outside a transaction).
  db().Exec("PRAGMA synchronous=FULL");
  struct Restore {
    Db& db;
    ~Restore() { sqlite3_exec(db.Handle(), "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr); }
  } restore{db()};
  Transaction t(db());
  body();
  // Ranges freed before this durable commit may be released and reused after it.
  std::vector<std::pair<uint64_t, uint64_t>> freed;
  if (writer_ && !firstFormat_) {
    {
      Statement s(db(), "SELECT pos, size FROM free_space WHERE ready=0");
      while (s.Step()) freed.emplace_back(static_cast<uint64_t>(s.Int(0)), static_cast<uint64_t>(s.Int(1)));
    }
    if (!freed.empty()) Statement(db(), "UPDATE free_space SET ready=1 WHERE ready=0").Run();
  }
  t.Commit();
  if (data_)
    for (auto [pos, size] : freed) data_->Release(pos, size);
}

}  // namespace Kelvet
