// Opening an archive file, its schema, the slice view and the chunk store.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <new>

#include "platform/kelvet/crypto.h"
#include "platform/kelvet/engine.h"
#include "platform/kelvet/page_cache.h"

namespace Kelvet {

namespace {

// Rollback journal kept between transactions: appended chunk pages are
// written once (pages past the old end of the file are not journalled), which
// WAL cannot offer (every page would be written to the log and again by the
// checkpoint).
constexpr const char* kJournalMode = "PRAGMA journal_mode=PERSIST";
constexpr int kFormat = 1;
constexpr int kBusyTimeoutMs = 10000;
// A batch is committed after this many bytes or calls.
constexpr uint64_t kBatchBytes = 8ull << 20;
constexpr int kBatchCalls = 2000;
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
      std::error_code ec;
      std::filesystem::create_directories(dir.empty() ? "." : dir, ec);
      if (ec)
        Fail(ec == std::errc::permission_denied || ec == std::errc::read_only_file_system ? AR_ERR_READONLY
             : ec == std::errc::no_space_on_device                                        ? AR_ERR_NO_SPACE
                                                                                          : AR_ERR_IO);
    }
    // One writer per file across handles and processes: flock conflicts
    // between open file descriptions, also inside one process.
    lockFd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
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
    if (mode != AR_MODE_READONLY) cache = std::max<uint64_t>(cache, 4 * kBatchBytes);  // a batch never spills
    std::snprintf(pragma, sizeof pragma, "PRAGMA cache_size=-%llu", static_cast<unsigned long long>(cache / 1024));
    db_->Exec(pragma);
    if (!readOnlyFile) {
      db_->Exec(kJournalMode);
      db_->Exec("PRAGMA synchronous=NORMAL");
    }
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
    } else {
      CheckSchema();
    }
    slicesLoaded_ = false;
    encryption_ = -1;
  } catch (...) {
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
      Statement(*db_, "INSERT INTO config(name, value) VALUES('format', ?1)").Bind(1, int64_t{kFormat}).Run();
    });
    return;
  }
  CheckSchema();
}

void Archive::ReserveJournal() {
  // The persistent journal is given room in advance, so that a transaction that
  // frees space (removing a slice) still finds room for its journal on a full
  // disk. A new journal of zeros is no hot journal; an existing one keeps its
  // bytes (SQLite has rolled back a hot one when the schema was read).
  int fd = ::open((path_ + "-journal").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) < kJournalReserve)
    ::posix_fallocate(fd, 0, static_cast<off_t>(kJournalReserve));
  ::close(fd);
}

void Archive::CheckSchema() {
  Statement s(*db_, "SELECT value FROM config WHERE name='format'");
  if (!s.Step() || s.Int(0) != kFormat) Fail(AR_ERR_CORRUPT);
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
  }
  db().Exec("SAVEPOINT call");
}

void Archive::EndWrite(bool ok, uint64_t bytes) {
  if (!db_ || !batchOpen_) return;
  sqlite3* h = db_->Handle();
  if (!ok) {
    sqlite3_exec(h, "ROLLBACK TO call", nullptr, nullptr, nullptr);
    sqlite3_exec(h, "RELEASE call", nullptr, nullptr, nullptr);
    if (sqlite3_get_autocommit(h)) {
      // SQLite gave up the whole batch (it may on a full disk or an I/O
      // error): calls reported done since the last batch are gone. Refuse
      // further writes until the handle is reopened, so that nobody builds on
      // them.
      batchOpen_ = false;
      batchLost_ = true;
      slicesLoaded_ = false;
      ChunksChanged();
      vqn_log(VQN_LOG_ERROR, "Archive '%s': uncommitted writes were lost; reopen the archive.", path_.c_str());
    }
    return;
  }
  db().Exec("RELEASE call");
  batchBytes_ += bytes;
  ++batchCalls_;
  if (batchBytes_ >= kBatchBytes || batchCalls_ >= kBatchCalls) CommitBatch();
}

ReadScope::ReadScope(Archive& archive) : archive_(archive) {
  if (sqlite3_get_autocommit(archive.db().Handle())) {
    archive.db().Exec("BEGIN");
    open_ = true;
  }
}

ReadScope::~ReadScope() {
  if (open_) sqlite3_exec(archive_.db().Handle(), "COMMIT", nullptr, nullptr, nullptr);
}

void Archive::CommitBatch() {
  if (!batchOpen_) return;
  int rc = sqlite3_exec(db().Handle(), "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    if (sqlite3_get_autocommit(db_->Handle())) {
      batchOpen_ = false;
      batchLost_ = true;
      slicesLoaded_ = false;
      ChunksChanged();
    }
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
  t.Commit();
}

const std::vector<SliceRow>& Archive::Slices() {
  int64_t version = db().DataVersion();
  if (!slicesLoaded_ || version != dataVersion_) {
    dataVersion_ = version;
    encryption_ = -1;  // another connection may have switched encryption on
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
  Statement(db(), "DELETE FROM chunks WHERE content=?1").Bind(1, content).Run();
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
  std::string sealed;
  if (cipher_) {
    sealed = cipher_->Seal(content, stream, idx, data);
    data = sealed;
  } else if (EncryptionAlgorithm() != AR_ENCR_NONE) {
    Fail(AR_ERR_ENCRYPTED);
  }
  Statement s(db(), "INSERT OR REPLACE INTO chunks(content, stream, idx, data) VALUES(?1, ?2, ?3, ?4)");
  s.Bind(1, content).Bind(2, int64_t{stream}).Bind(3, static_cast<int64_t>(idx)).Bind(4, data).Run();
}

bool Archive::LoadChunk(int64_t content, int stream, uint64_t idx, std::string& out) {
  Statement s(db(), "SELECT data FROM chunks WHERE content=?1 AND stream=?2 AND idx=?3");
  s.Bind(1, content).Bind(2, int64_t{stream}).Bind(3, static_cast<int64_t>(idx));
  if (!s.Step()) return false;
  std::string_view stored = s.Blob(0);
  if (EncryptionAlgorithm() != AR_ENCR_NONE) {
    if (!cipher_) Fail(AR_ERR_ENCRYPTED);
    out = cipher_->Open(content, stream, idx, stored);
  } else {
    out.assign(stored.data(), stored.size());
  }
  return true;
}

uint64_t Archive::OpenChunk(int64_t content, int stream, uint64_t idx, char* dest, uint64_t room, std::string& spill,
                            bool& direct) {
  if (!cipher_) Fail(AR_ERR_ENCRYPTED);
  Statement s(db(), "SELECT data FROM chunks WHERE content=?1 AND stream=?2 AND idx=?3");
  s.Bind(1, content).Bind(2, int64_t{stream}).Bind(3, static_cast<int64_t>(idx));
  direct = false;
  if (!s.Step()) return 0;
  std::string_view sealed = s.Blob(0);
  if (sealed.size() < Cipher::kOverhead) Fail(AR_ERR_CORRUPT);
  uint64_t length = sealed.size() - Cipher::kOverhead;
  if (length <= room) {
    cipher_->OpenInto(content, stream, idx, sealed, dest);
    direct = true;
  } else {
    spill = cipher_->Open(content, stream, idx, sealed);
  }
  return length;
}

uint64_t Archive::ReadChunkPart(int64_t content, int stream, uint64_t idx, uint64_t offset, char* dest, uint64_t n) {
  Statement s(db(), "SELECT id, length(data) FROM chunks WHERE content=?1 AND stream=?2 AND idx=?3");
  s.Bind(1, content).Bind(2, int64_t{stream}).Bind(3, static_cast<int64_t>(idx));
  if (!s.Step()) return 0;
  int64_t rowid = s.Int(0);
  uint64_t length = static_cast<uint64_t>(s.Int(1));
  if (offset >= length) return length;
  uint64_t take = std::min(n, length - offset);
  sqlite3_blob* blob = nullptr;
  int rc = sqlite3_blob_open(db().Handle(), "main", "chunks", "data", rowid, 0, &blob);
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
