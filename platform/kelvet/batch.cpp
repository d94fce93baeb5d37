// The writer's batch transactions with a savepoint per call, read
// transactions, and durable commits.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/kelvet/background_sync.h"
#include "platform/kelvet/engine.h"

namespace Kelvet {

namespace {

// A batch is committed after this many bytes or calls, or once its pages
// outgrow the writer's cache: each commit costs a sync of the data file and
// four of the database and its journal. A phone's contact takes about eight
// calls: a backup of 10 000 contacts commits 4 times, not 40, and the pages
// of each of its batches stay within a few MiB.
constexpr uint64_t kBatchBytes = 64ull << 20;
constexpr int kBatchCalls = 20000;

}  // namespace

// The writer's cache holds no more pages than its size as long as it can
// drop clean ones; beyond that (an eighth over, for the pages' headers) it
// holds the batch's changed pages, which stay until the commit.
bool Archive::BatchOutgrowsCache() {
  int used = 0, highest = 0;
  if (cacheBytes_ == 0 || sqlite3_db_status(db_->Handle(), SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0) != SQLITE_OK)
    return false;
  return static_cast<uint64_t>(used) > cacheBytes_ + cacheBytes_ / 8;
}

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
  if (!ok) {
    UndoSavepoint("call", callMark_);
    return;
  }
  Statement(db(), "RELEASE call").Run();
  batchBytes_ += bytes;
  ++batchCalls_;
  if (batchBytes_ >= kBatchBytes || batchCalls_ >= kBatchCalls || BatchOutgrowsCache()) CommitBatch();
}

// Without it each statement of a call is a transaction of its own, and each
// locks the file and looks at the journal again.
ReadScope::ReadScope(Archive& archive) : archive_(archive), open_(archive.db().BeginRead()) {}

ReadScope::~ReadScope() {
  if (open_) archive_.db().EndRead();
}

void Archive::UndoSavepoint(const std::string& name, uint64_t mark) {
  sqlite3* h = db_->Handle();
  db_->Rollback(("ROLLBACK TO " + name).c_str());
  sqlite3_exec(h, ("RELEASE " + name).c_str(), nullptr, nullptr, nullptr);
  RewindData(mark);
  ChunksChanged();  // rows of chunks went back
  if (sqlite3_get_autocommit(h)) {
    LoseBatch();
    vqn_log(VQN_LOG_ERROR, "Archive '%s': uncommitted writes were lost; reopen the archive.", path_.c_str());
  }
}

void Archive::LoseBatch() {
  db_->NoteUndone();  // also when SQLite took the batch back on its own
  ForgetParked();     // its earlier bytes were in the batch
  batchOpen_ = false;
  batchLost_ = true;
  slicesLoaded_ = false;
  ChunksChanged();
  RewindData(batchMark_);
}

void Archive::CommitBatch() {
  if (!batchOpen_) return;
  // The chunks are durable before the rows that refer to them commit: the
  // data file's sync runs beside the commit's syncs of the journal and the
  // database, and the commit's point of no return waits for it. Without the
  // barrier the commit starts after the sync.
  std::optional<BackgroundSync> dataSync;
  bool synced = true;
  if (data_ && data_->Unsynced()) {
    dataSync.emplace([this] { data_->Sync(); });
    if (!SetCommitBarrier(db_->Handle(), &*dataSync)) synced = dataSync->Wait();
  }
  const int rc = synced ? sqlite3_exec(db().Handle(), "COMMIT", nullptr, nullptr, nullptr) : SQLITE_IOERR_FSYNC;
  if (dataSync) {
    (void)SetCommitBarrier(db_->Handle(), nullptr);
    if (const std::optional<int> failed = dataSync->FailedStatus()) {
      // A data file that cannot be synced may have lost the chunks: the batch
      // goes. Its commit stopped at the barrier, or before it, and was taken
      // back; one that went on wrote no rows, as the database was not synced.
      if (rc == SQLITE_OK) {
        batchOpen_ = false;
      } else {
        if (!sqlite3_get_autocommit(db_->Handle())) db_->Rollback("ROLLBACK");
        LoseBatch();
      }
      vqn_log(VQN_LOG_ERROR, "Archive '%s': the data file could not be synced; uncommitted writes were lost.",
              path_.c_str());
      Fail(*failed);
    }
  }
  if (rc != SQLITE_OK) {
    if (sqlite3_get_autocommit(db_->Handle())) LoseBatch();
    db_->Throw(rc);
  }
  batchOpen_ = false;
  ReleaseChunkBuffers();
}

void Archive::RunDurable(const std::function<void()>& body) {
  // Joining the open batch saves a commit: its writes and the body's reach
  // the disk with one set of syncs.
  const bool inBatch = batchOpen_;
  std::optional<Transaction> own;
  if (inBatch) {
    Statement(db(), "SAVEPOINT durable").Run();
  } else {
    own.emplace(db());
  }
  const uint64_t mark = dataEnd_;
  // Ranges freed before this durable commit may be released and reused after it.
  std::vector<std::pair<uint64_t, uint64_t>> freed;
  try {
    body();
    if (writer_ && !firstFormat_) {
      {
        Statement s(db(), "SELECT pos, size FROM free_space WHERE ready=0");
        while (s.Step()) freed.emplace_back(static_cast<uint64_t>(s.Int(0)), static_cast<uint64_t>(s.Int(1)));
      }
      if (!freed.empty()) Statement(db(), "UPDATE free_space SET ready=1 WHERE ready=0").Run();
    }
  } catch (...) {
    if (inBatch) UndoSavepoint("durable", mark);
    throw;
  }
  if (inBatch) {
    // The savepoint stays until the commit (which takes it along): a commit
    // that fails while the batch stands takes the body back out, so that
    // what was reported failed is not committed later with the batch.
    try {
      CommitBatch();
    } catch (...) {
      if (batchOpen_) UndoSavepoint("durable", mark);
      throw;
    }
  } else {
    own->Commit();
  }
  if (data_)
    for (auto [pos, size] : freed) data_->Release(pos, size);
}

}  // namespace Kelvet
