// Opening an archive file, its schema, the slice view and the chunk store.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "platform/kelvet/crypto.h"
#include "platform/kelvet/engine.h"
#include "platform/kelvet/page_cache.h"
#include "platform/kelvet/private_files.h"

namespace Kelvet {

namespace {

// Rollback journal kept between transactions: appended chunk pages are
// written once (pages past the old end of the file are not journalled), which
// WAL cannot offer (every page would be written to the log and again by the
// checkpoint).
constexpr const char* kJournalMode = "PRAGMA journal_mode=PERSIST";
// Format 1 kept chunk bodies in the database; format 2 keeps them in the data
// file. A writer moves a format 1 file to format 2 (its chunks stay where
// they are and are read from there).
constexpr int kFirstFormat = 1;
constexpr int kFormat = 2;
constexpr int kBusyTimeoutMs = 10000;
// A batch is committed after this many bytes or calls: each commit costs a
// sync of the data file and of the database.
constexpr uint64_t kBatchBytes = 64ull << 20;
constexpr int kBatchCalls = 2000;
// The writer's page cache: batches hold metadata only.
constexpr uint64_t kWriterCache = 32ull << 20;
constexpr uint64_t kJournalReserve = 2ull << 20;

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

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

bool Chain::Contains(uint32_t s) const { return std::binary_search(slices.rbegin(), slices.rend(), s); }

Archive::~Archive() {
  try {
    Close();
  } catch (...) {
  }
}

Db& Archive::db() {
  if (!db_) Fail(AR_ERR_STATE);
  return *db_;
}

void Archive::RequireWriter() const {
  if (!writer_) Fail(AR_ERR_READONLY);
}

void Archive::Open(const std::string& dir, const std::string& fileName, int mode) {
  if (db_) Fail(AR_ERR_STATE);
  if (mode != AR_MODE_APPEND && mode != AR_MODE_REWRITE && mode != AR_MODE_READONLY) Fail(AR_ERR_INVALID);
  std::string path = JoinPath(dir, fileName);
  bool exists = FileExists(path);
  if (!exists && mode != AR_MODE_APPEND) Fail(AR_ERR_NOT_FOUND);

  int lockFd = -1;
  if (mode != AR_MODE_READONLY) {
    if (!exists) {
      const int e = CreatePrivateFolders(dir.empty() ? "." : dir);
      if (e != 0)
        Fail(e == EACCES || e == EROFS || e == EPERM ? AR_ERR_READONLY : e == ENOSPC ? AR_ERR_NO_SPACE : AR_ERR_IO);
    }
    // One writer per file across handles and processes: flock conflicts
    // between open file descriptions, also inside one process.
    lockFd = OpenPrivateFile(path + ".lock", O_RDWR | O_CREAT);
    if (lockFd < 0) {
      Fail(errno == EACCES || errno == EROFS || errno == EPERM ? AR_ERR_READONLY
           : errno == ENOSPC                                   ? AR_ERR_NO_SPACE
                                                               : AR_ERR_IO);
    }
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      ::close(lockFd);
      Fail(e == EWOULDBLOCK ? AR_ERR_LOCKED : AR_ERR_IO);
    }
    if (exists && ::access(path.c_str(), W_OK) != 0) {
      ::close(lockFd);
      Fail(AR_ERR_READONLY);
    }
  }
  try {
    // Readers open read-write when they may, so that a journal left by a
    // crashed writer can be rolled back.
    bool readOnlyFile = mode == AR_MODE_READONLY && ::access(path.c_str(), W_OK) != 0;
    db_ = std::make_unique<Db>(path, mode == AR_MODE_APPEND, readOnlyFile);
    // 16 KiB pages for a new file (set before anything reads it): a chunk is
    // 64 overflow pages, while the pages a batch journals stay small.
    if (!exists) db_->Exec("PRAGMA page_size=16384");
    db_->Exec("PRAGMA foreign_keys=OFF");
    char pragma[96];
    std::snprintf(pragma, sizeof pragma, "PRAGMA busy_timeout=%d", kBusyTimeoutMs);
    db_->Exec(pragma);
    uint64_t cache = ConnectionCacheBytes();
    if (mode != AR_MODE_READONLY) cache = std::max<uint64_t>(cache, kWriterCache);  // a batch never spills
    std::snprintf(pragma, sizeof pragma, "PRAGMA cache_size=-%llu", static_cast<unsigned long long>(cache / 1024));
    db_->Exec(pragma);
    if (!readOnlyFile) {
      db_->Exec(kJournalMode);
      db_->Exec("PRAGMA synchronous=NORMAL");
    }
    // Savepoint journals stay in memory (no temporary file per batch).
    db_->Exec("PRAGMA temp_store=MEMORY");
    // A batch never spills into the file before its commit: a spill would take
    // the exclusive lock and keep readers out until the batch ends.
    if (mode != AR_MODE_READONLY) db_->Exec("PRAGMA cache_spill=OFF");
    writer_ = mode != AR_MODE_READONLY;
    path_ = path;
    lockFd_ = lockFd;
    lockFd = -1;
    if (writer_) {
      InitSchema();
      ReserveJournal();
      OpenDataFile();
    } else {
      firstFormat_ = CheckSchema() == kFirstFormat;
      inlineChunks_ = true;
      data_ = std::make_unique<DataFile>(DataFile::PathOf(path), false);
    }
    slicesLoaded_ = false;
    encryption_ = -1;
  } catch (...) {
    data_.reset();
    db_.reset();
    writer_ = false;
    if (lockFd >= 0) ::close(lockFd);
    if (lockFd_ >= 0) ::close(lockFd_);
    lockFd_ = -1;
    throw;
  }
  vqn_log(VQN_LOG_INFO, "Archive '%s' opened (%s).", path_.c_str(), writer_ ? "read-write" : "read-only");
}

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
  if (CheckSchema() == kFirstFormat) {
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

void Archive::OpenDataFile() {
  data_ = std::make_unique<DataFile>(DataFile::PathOf(path_), true);
  // The end of what committed rows refer to; bytes past it were written by a
  // batch that never committed.
  uint64_t end = 0;
  {
    Statement last(db(), "SELECT pos + size FROM extents ORDER BY pos DESC LIMIT 1");
    if (last.Step()) end = static_cast<uint64_t>(last.Int(0));
    Statement free(db(), "SELECT pos + size FROM free_space ORDER BY pos DESC LIMIT 1");
    if (free.Step()) end = std::max(end, static_cast<uint64_t>(free.Int(0)));
  }
  uint64_t size = data_->Size();
  if (size > end) {
    data_->Truncate(end);  // need not be durable: a later open cuts again
  } else if (size < end) {
    vqn_log(VQN_LOG_ERROR, "Archive '%s': the data file is shorter than its chunks need.", path_.c_str());
  }
  dataEnd_ = end;
  // Ranges freed by durable changes: given back again, in case a crash came
  // between the commit and the release.
  Statement ready(db(), "SELECT pos, size FROM free_space WHERE ready=1");
  while (ready.Step()) data_->Release(static_cast<uint64_t>(ready.Int(0)), static_cast<uint64_t>(ready.Int(1)));
}

void Archive::ReserveJournal() {
  // The persistent journal is given room in advance, so that a transaction that
  // frees space (removing a slice) still finds room for its journal on a full
  // disk. A new journal of zeros is no hot journal; an existing one keeps its
  // bytes (SQLite has rolled back a hot one when the schema was read).
  int fd = OpenPrivateFile(path_ + "-journal", O_RDWR | O_CREAT);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) < kJournalReserve)
    ::posix_fallocate(fd, 0, static_cast<off_t>(kJournalReserve));
  ::close(fd);
}

int Archive::CheckSchema() {
  Statement s(*db_, "SELECT value FROM config WHERE name='format'");
  if (!s.Step()) Fail(AR_ERR_CORRUPT);
  int64_t format = s.Int(0);
  if (format != kFirstFormat && format != kFormat) Fail(AR_ERR_CORRUPT);
  return static_cast<int>(format);
}

void Archive::Close() {
  if (!db_) return;
  int status = AR_OK;
  try {
    if (!batchLost_) {
      FlushWrites();
      CommitBatch();
    }
  } catch (const Failure& f) {
    status = f.status;
  }
  data_.reset();
  db_.reset();
  batchOpen_ = false;
  batchLost_ = false;
  cipher_.reset();
  if (lockFd_ >= 0) ::close(lockFd_);
  lockFd_ = -1;
  writer_ = false;
  slices_.clear();
  slicesLoaded_ = false;
  vqn_log(VQN_LOG_INFO, "Archive '%s' closed.", path_.c_str());
  if (status != AR_OK) Fail(status);
}

void Archive::BeginWrite() {
  RequireWriter();
  if (batchLost_) Fail(AR_ERR_IO);
  if (!batchOpen_) {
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
ReadScope::ReadScope(Archive& archive) : archive_(archive) {
  if (sqlite3_get_autocommit(archive.db().Handle())) {
    Statement(archive.db(), "BEGIN").Run();
    open_ = true;
  }
}

ReadScope::~ReadScope() {
  if (!open_) return;
  try {
    Statement(archive_.db(), "COMMIT").Run();
  } catch (...) {
    // A transaction left open would keep every later call inside it.
    sqlite3_exec(archive_.db().Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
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

const std::vector<SliceRow>& Archive::Slices() {
  int64_t version = db().DataVersion();
  if (!slicesLoaded_ || version != dataVersion_) {
    dataVersion_ = version;
    encryption_ = -1;  // another connection may have switched encryption on
    if (firstFormat_) firstFormat_ = CheckSchema() == kFirstFormat;  // a writer may have moved the file on
    ReloadSlices();
  }
  return slices_;
}

void Archive::ReloadSlices() {
  Statement s(db(),
              "SELECT number, type, state, created_ms, committed_ms, user_size, stored_size FROM slices"
              " WHERE state=?1 OR ?2 ORDER BY number");
  s.Bind(1, int64_t{kCommitted}).Bind(2, int64_t{writer_ ? 1 : 0});
  std::vector<SliceRow> rows;
  while (s.Step()) {
    SliceRow r;
    r.number = static_cast<uint32_t>(s.Int(0));
    r.type = static_cast<uint8_t>(s.Int(1));
    r.state = static_cast<uint8_t>(s.Int(2));
    r.createdMs = static_cast<uint64_t>(s.Int(3));
    r.committedMs = static_cast<uint64_t>(s.Int(4));
    r.userSize = static_cast<uint64_t>(s.Int(5));
    r.storedSize = static_cast<uint64_t>(s.Int(6));
    rows.push_back(r);
  }
  slices_ = std::move(rows);
  slicesLoaded_ = true;
}

const SliceRow* Archive::OpenSlice() {
  if (!writer_) return nullptr;
  for (const SliceRow& r : Slices())
    if (r.state == kOpen) return &r;
  return nullptr;
}

const SliceRow& Archive::RequireOpenSlice() {
  RequireWriter();
  const SliceRow* r = OpenSlice();
  if (!r) Fail(AR_ERR_STATE);
  return *r;
}

Chain Archive::ChainOf(uint32_t slice) {
  Chain chain;
  const std::vector<SliceRow>& rows = Slices();
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    if (it->number > slice) continue;
    chain.slices.push_back(it->number);
    if (it->type == AR_SLICE_FULL) break;
  }
  if (!chain.slices.empty()) {
    chain.hi = chain.slices.front();
    chain.lo = chain.slices.back();
  }
  return chain;
}

Chain Archive::ChainBelowOpen() {
  const SliceRow& open = RequireOpenSlice();
  if (open.type == AR_SLICE_FULL || open.number <= 1) return {};
  Chain chain = ChainOf(open.number - 1);
  return chain;
}

std::optional<VersionRow> Archive::Resolve(std::string_view key, const Chain& chain) {
  if (chain.Empty()) return std::nullopt;
  Statement s(db(),
              "SELECT id, slice, kind, complete, content FROM versions WHERE key=?1 AND slice BETWEEN ?2 AND ?3"
              " ORDER BY slice DESC");
  s.Bind(1, key).Bind(2, int64_t{chain.lo}).Bind(3, int64_t{chain.hi});
  while (s.Step()) {
    uint32_t slice = static_cast<uint32_t>(s.Int(1));
    if (!chain.Contains(slice)) continue;
    return VersionRow{s.Int(0), slice, static_cast<int>(s.Int(2)), s.Int(3) != 0, s.Int(4)};
  }
  return std::nullopt;
}

std::optional<VersionRow> Archive::VersionIn(std::string_view key, uint32_t slice) {
  Statement s(db(), "SELECT id, slice, kind, complete, content FROM versions WHERE key=?1 AND slice=?2");
  s.Bind(1, key).Bind(2, int64_t{slice});
  if (!s.Step()) return std::nullopt;
  return VersionRow{s.Int(0), static_cast<uint32_t>(s.Int(1)), static_cast<int>(s.Int(2)), s.Int(3) != 0, s.Int(4)};
}

void Archive::DropVersion(const VersionRow& row) {
  Statement(db(), "DELETE FROM versions WHERE id=?1").Bind(1, row.id).Run();
  if (row.content) DropContentIfUnused(row.content);
}

void Archive::DropContentIfUnused(int64_t content) {
  Statement use(db(), "SELECT 1 FROM versions WHERE content=?1 LIMIT 1");
  use.Bind(1, content);
  if (use.Step()) return;
  DropChunks(content, -1, 0);
  Statement(db(), "DELETE FROM streams WHERE content=?1").Bind(1, content).Run();
}

void Archive::ReleaseFreeSpace() {
  try {
    Statement count(db(), "PRAGMA freelist_count");
    if (!count.Step() || count.Int(0) == 0) return;
    CommitBatch();
    // At most 64 MiB of pages per call, so that a call stays short.
    Statement(db(), "PRAGMA incremental_vacuum(4096)").Run();
  } catch (const Failure& f) {
    vqn_log(VQN_LOG_WARNING, "Archive '%s': free space not released (%d).", path_.c_str(), f.status);
  }
}

void Archive::StoreChunk(int64_t content, int stream, uint64_t idx, std::string_view data) {
  ChunksChanged();
  if (cipher_) {
    cipher_->SealInto(content, stream, idx, data, sealed_);
    data = sealed_;
  } else if (EncryptionAlgorithm() != AR_ENCR_NONE) {
    Fail(AR_ERR_ENCRYPTED);
  }
  if (!data_) Fail(AR_ERR_READONLY);
  if (data.empty()) {
    DropChunks(content, stream, idx, idx);  // an empty chunk is a hole
    return;
  }
  ChunkRef old = FindChunk(content, stream, idx);
  uint64_t pos = Allocate(data.size());
  data_->Write(pos, data);
  FreeChunk(old);
  if (old.where == ChunkRef::kInline)
    Statement(db(), "DELETE FROM chunks WHERE content=?1 AND stream=?2 AND idx=?3")
        .Bind(1, content)
        .Bind(2, int64_t{stream})
        .Bind(3, static_cast<int64_t>(idx))
        .Run();
  Statement(db(), "INSERT OR REPLACE INTO extents(content, stream, idx, pos, size) VALUES(?1, ?2, ?3, ?4, ?5)")
      .Bind(1, content)
      .Bind(2, int64_t{stream})
      .Bind(3, static_cast<int64_t>(idx))
      .Bind(4, static_cast<int64_t>(pos))
      .Bind(5, static_cast<int64_t>(data.size()))
      .Run();
}

void Archive::DropChunks(int64_t content, int stream, uint64_t first, uint64_t last) {
  ChunksChanged();
  const int64_t s = stream, lo = static_cast<int64_t>(first),
                hi = static_cast<int64_t>(std::min<uint64_t>(last, INT64_MAX));
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  {
    Statement q(db(),
                "SELECT pos, size FROM extents WHERE content=?1 AND (?2<0 OR stream=?2) AND idx BETWEEN ?3 AND ?4");
    q.Bind(1, content).Bind(2, s).Bind(3, lo).Bind(4, hi);
    while (q.Step()) ranges.emplace_back(static_cast<uint64_t>(q.Int(0)), static_cast<uint64_t>(q.Int(1)));
  }
  for (auto [pos, size] : ranges) FreeRange(pos, size);
  if (!ranges.empty())
    Statement(db(), "DELETE FROM extents WHERE content=?1 AND (?2<0 OR stream=?2) AND idx BETWEEN ?3 AND ?4")
        .Bind(1, content)
        .Bind(2, s)
        .Bind(3, lo)
        .Bind(4, hi)
        .Run();
  if (inlineChunks_)
    Statement(db(), "DELETE FROM chunks WHERE content=?1 AND (?2<0 OR stream=?2) AND idx BETWEEN ?3 AND ?4")
        .Bind(1, content)
        .Bind(2, s)
        .Bind(3, lo)
        .Bind(4, hi)
        .Run();
}

uint64_t Archive::Allocate(uint64_t size) {
  // The smallest free range that holds the chunk, else the end of the file.
  int64_t pos = -1, have = 0;
  {
    Statement fit(db(), "SELECT pos, size FROM free_space WHERE ready=1 AND size>=?1 ORDER BY size LIMIT 1");
    fit.Bind(1, static_cast<int64_t>(size));
    if (fit.Step()) {
      pos = fit.Int(0);
      have = fit.Int(1);
    }
  }
  if (pos < 0) {
    uint64_t at = dataEnd_;
    dataEnd_ += size;
    return at;
  }
  Statement(db(), "DELETE FROM free_space WHERE pos=?1").Bind(1, pos).Run();
  if (static_cast<uint64_t>(have) > size)
    Statement(db(), "INSERT INTO free_space(pos, size, ready) VALUES(?1, ?2, 1)")
        .Bind(1, pos + static_cast<int64_t>(size))
        .Bind(2, have - static_cast<int64_t>(size))
        .Run();
  return static_cast<uint64_t>(pos);
}

void Archive::FreeRange(uint64_t pos, uint64_t size) {
  // Joined with neighbours freed since the last durable commit (ranges that
  // are ready stay apart, so that they can still be written).
  int64_t p = static_cast<int64_t>(pos), n = static_cast<int64_t>(size);
  int64_t before = -1, after = -1;
  {
    Statement prev(db(), "SELECT pos, size, ready FROM free_space WHERE pos<?1 ORDER BY pos DESC LIMIT 1");
    prev.Bind(1, p);
    if (prev.Step() && prev.Int(0) + prev.Int(1) == p && prev.Int(2) == 0) {
      before = prev.Int(0);
      n += prev.Int(1);
      p = before;
    }
    Statement next(db(), "SELECT size FROM free_space WHERE pos=?1 AND ready=0");
    next.Bind(1, static_cast<int64_t>(pos + size));
    if (next.Step()) {
      after = static_cast<int64_t>(pos + size);
      n += next.Int(0);
    }
  }
  for (int64_t gone : {before, after})
    if (gone >= 0) Statement(db(), "DELETE FROM free_space WHERE pos=?1").Bind(1, gone).Run();
  Statement(db(), "INSERT INTO free_space(pos, size, ready) VALUES(?1, ?2, 0)").Bind(1, p).Bind(2, n).Run();
}

void Archive::FreeChunk(const ChunkRef& ref) {
  if (ref.where == ChunkRef::kFile) FreeRange(ref.pos, ref.size);
}

ChunkRef Archive::FindChunk(int64_t content, int stream, uint64_t idx) {
  ChunkRef ref;
  if (!firstFormat_) {
    Statement s(db(), "SELECT pos, size FROM extents WHERE content=?1 AND stream=?2 AND idx=?3");
    s.Bind(1, content).Bind(2, int64_t{stream}).Bind(3, static_cast<int64_t>(idx));
    if (s.Step()) {
      ref.where = ChunkRef::kFile;
      ref.pos = static_cast<uint64_t>(s.Int(0));
      ref.size = static_cast<uint64_t>(s.Int(1));
      return ref;
    }
  }
  if (inlineChunks_) {
    Statement s(db(), "SELECT length(data) FROM chunks WHERE content=?1 AND stream=?2 AND idx=?3");
    s.Bind(1, content).Bind(2, int64_t{stream}).Bind(3, static_cast<int64_t>(idx));
    if (s.Step()) {
      ref.where = ChunkRef::kInline;
      ref.size = static_cast<uint64_t>(s.Int(0));
    }
  }
  return ref;
}

std::optional<uint64_t> Archive::StreamSizeWithChunk(int64_t content, int stream, uint64_t idx, ChunkRef& ref) {
  ref = ChunkRef{};
  if (firstFormat_) {
    std::optional<uint64_t> size = StreamSize(content, stream);
    if (size) ref = FindChunk(content, stream, idx);
    return size;
  }
  Statement s(db(),
              "SELECT s.size, e.pos, e.size FROM streams s LEFT JOIN extents e"
              " ON e.content=s.content AND e.stream=s.stream AND e.idx=?3 WHERE s.content=?1 AND s.stream=?2");
  s.Bind(1, content).Bind(2, int64_t{stream}).Bind(3, static_cast<int64_t>(idx));
  if (!s.Step()) return std::nullopt;
  uint64_t size = static_cast<uint64_t>(s.Int(0));
  if (!s.IsNull(1)) {
    ref.where = ChunkRef::kFile;
    ref.pos = static_cast<uint64_t>(s.Int(1));
    ref.size = static_cast<uint64_t>(s.Int(2));
  } else if (inlineChunks_) {
    ref = FindChunk(content, stream, idx);
  }
  return size;
}

bool Archive::ReadStored(const ChunkRef& ref, int64_t content, int stream, uint64_t idx, std::string& buffer) {
  switch (ref.where) {
    case ChunkRef::kHole: return false;
    case ChunkRef::kFile:
      buffer.resize(ref.size);
      data_->Read(ref.pos, buffer.data(), ref.size);
      return true;
    case ChunkRef::kInline: {
      Statement s(db(), "SELECT data FROM chunks WHERE content=?1 AND stream=?2 AND idx=?3");
      s.Bind(1, content).Bind(2, int64_t{stream}).Bind(3, static_cast<int64_t>(idx));
      if (!s.Step()) return false;
      std::string_view stored = s.Blob(0);
      buffer.assign(stored.data(), stored.size());
      return true;
    }
  }
  return false;
}

bool Archive::LoadChunk(int64_t content, int stream, uint64_t idx, std::string& out) {
  if (!ReadStored(FindChunk(content, stream, idx), content, stream, idx, stored_)) return false;
  if (EncryptionAlgorithm() != AR_ENCR_NONE) {
    if (!cipher_) Fail(AR_ERR_ENCRYPTED);
    out = cipher_->Open(content, stream, idx, stored_);
  } else {
    out.assign(stored_);
  }
  return true;
}

uint64_t Archive::OpenChunk(const ChunkRef& ref, int64_t content, int stream, uint64_t idx, char* dest, uint64_t room,
                            std::string& spill, bool& direct) {
  if (!cipher_) Fail(AR_ERR_ENCRYPTED);
  direct = false;
  if (!ReadStored(ref, content, stream, idx, stored_)) return 0;
  if (stored_.size() < Cipher::kOverhead) Fail(AR_ERR_CORRUPT);
  uint64_t length = stored_.size() - Cipher::kOverhead;
  if (length <= room) {
    cipher_->OpenInto(content, stream, idx, stored_, dest);
    direct = true;
  } else {
    spill = cipher_->Open(content, stream, idx, stored_);
  }
  return length;
}

uint64_t Archive::ReadChunkPart(const ChunkRef& ref, int64_t content, int stream, uint64_t idx, uint64_t offset,
                                char* dest, uint64_t n) {
  if (ref.where == ChunkRef::kHole) return 0;
  uint64_t length = ref.size;
  if (offset >= length) return length;
  uint64_t take = std::min(n, length - offset);
  if (ref.where == ChunkRef::kFile) {
    data_->Read(ref.pos + offset, dest, take);
    return length;
  }
  Statement s(db(), "SELECT id FROM chunks WHERE content=?1 AND stream=?2 AND idx=?3");
  s.Bind(1, content).Bind(2, int64_t{stream}).Bind(3, static_cast<int64_t>(idx));
  if (!s.Step()) return 0;
  sqlite3_blob* blob = nullptr;
  int rc = sqlite3_blob_open(db().Handle(), "main", "chunks", "data", s.Int(0), 0, &blob);
  if (rc != SQLITE_OK) {
    sqlite3_blob_close(blob);
    db().Throw(rc);
  }
  rc = sqlite3_blob_read(blob, dest, static_cast<int>(take), static_cast<int>(offset));
  sqlite3_blob_close(blob);
  if (rc != SQLITE_OK) db().Throw(rc);
  return length;
}

void Archive::SetStreamSize(int64_t content, int stream, uint64_t size) {
  Statement s(db(), "UPDATE streams SET size=?3 WHERE content=?1 AND stream=?2");
  s.Bind(1, content).Bind(2, int64_t{stream}).Bind(3, static_cast<int64_t>(size)).Run();
}

std::optional<uint64_t> Archive::StreamSize(int64_t content, int stream) {
  Statement s(db(), "SELECT size FROM streams WHERE content=?1 AND stream=?2");
  s.Bind(1, content).Bind(2, int64_t{stream});
  if (!s.Step()) return std::nullopt;
  return static_cast<uint64_t>(s.Int(0));
}

void Archive::FlushWrites() {
  for (WriteStream* w : writeStreams_) w->Flush();
}

const char* Archive::KeepMeta(int key, std::string value) {
  std::list<std::string>& values = meta_[key];
  if (values.empty() || values.back() != value) values.push_back(std::move(value));
  return values.back().c_str();
}

int Guarded(Archive* archive, bool needOpen, const std::function<int()>& body) {
  if (!archive) return AR_ERR_INVALID;
  Platform::MutexLock lock(archive->mutex);
  if (needOpen && !archive->IsOpen()) return AR_ERR_STATE;
  return GuardedNoLock(body);
}

int GuardedNoLock(const std::function<int()>& body) {
  try {
    return body();
  } catch (const Failure& f) {
    return f.status;
  } catch (const std::bad_alloc&) {
    return AR_ERR_NO_MEMORY;
  } catch (const std::exception& e) {
    vqn_log(VQN_LOG_ERROR, "Archive engine failure: %s", e.what());
    return AR_ERR_IO;
  }
}

uint64_t NowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

std::string_view KeyOf(const ar_key* key) {
  if (!key || (!key->data && key->size) || key->size == 0) Fail(AR_ERR_INVALID);
  return {key->data, key->size};
}

std::string_view ParentOf(std::string_view key) {
  size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : key.substr(0, slash + 1);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

bool IsPlainFileName(const char* name) {
  if (!name || !*name) return false;
  std::string_view n(name);
  return n != "." && n != ".." && n.find('/') == std::string_view::npos;
}

}  // namespace Kelvet
