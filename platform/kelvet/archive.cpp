// Opening and closing an archive file: the connection and its settings, the
// writer's lock, the data file, and what the handle keeps while open.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <utility>

#include "platform/kelvet/engine.h"
#include "platform/kelvet/idle_connections.h"
#include "platform/kelvet/page_cache.h"
#include "platform/kelvet/private_files.h"

namespace Kelvet {

namespace {

// Rollback journal kept between transactions: appended chunk pages are
// written once (pages past the old end of the file are not journalled), which
// WAL cannot offer (every page would be written to the log and again by the
// checkpoint).
constexpr const char* kJournalMode = "PRAGMA journal_mode=PERSIST";
constexpr int kBusyTimeoutMs = 10000;
// The writer's page cache: batches hold metadata only.
constexpr uint64_t kWriterCache = 32ull << 20;
constexpr uint64_t kJournalReserve = 2ull << 20;

// The data files (device, inode) this process has opened for writing.
Platform::Mutex g_openedMutex;
std::set<std::pair<uint64_t, uint64_t>> g_opened GUARDED_BY(g_openedMutex);

// Whether this is the process's first open of the data file for writing.
bool FirstOpenInProcess(const std::pair<uint64_t, uint64_t>& identity) {
  Platform::MutexLock lock(g_openedMutex);
  return g_opened.insert(identity).second;
}

}  // namespace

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

void Archive::RequireWritable() const {
  RequireWriter();
  if (batchLost_) Fail(AR_ERR_IO);
}

void Archive::Open(const std::string& dir, const std::string& fileName, int mode) {
  if (db_) Fail(AR_ERR_STATE);
  if (mode != AR_MODE_APPEND && mode != AR_MODE_REWRITE && mode != AR_MODE_READONLY) Fail(AR_ERR_INVALID);
  std::string path = JoinPath(dir, fileName);
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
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
    kind_ = mode != AR_MODE_READONLY ? ConnectionKind::kWriter
            : readOnlyFile           ? ConnectionKind::kReaderOfReadOnlyFile
                                     : ConnectionKind::kReader;
    // A connection an earlier handle of the file at the path left, set up as
    // below. A writer looks at the path again under its lock, which an
    // archive's deletion takes too. The file is made private as an open for
    // writing makes it.
    if (exists && (kind_ != ConnectionKind::kWriter || ::stat(path.c_str(), &st) == 0)) {
      db_ = IdleConnections::Take(path, kind_, {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
      if (db_ && !readOnlyFile) KeepFilePrivate(path, st);
    }
    if (!db_) {
      db_ = std::make_unique<Db>(path, mode == AR_MODE_APPEND, readOnlyFile);
      SetUpConnection(!exists);
    }
    writer_ = mode != AR_MODE_READONLY;
    cacheShare_.emplace();
    FitCache();
    path_ = path;
    lockFd_ = lockFd;
    lockFd = -1;
    if (writer_) {
      InitSchema();
      ReserveJournal();
      // What older builds left behind is tidied once per file and process.
      if (OpenDataFile()) DropEveryDeadTombstone();
    } else {
      firstFormat_ = IsFirstFormat();
      inlineChunks_ = true;
      data_ = std::make_unique<DataFile>(DataFile::PathOf(path), false);
    }
    slicesLoaded_ = false;
    nextVersion_ = 0;
    encryption_ = -1;
  } catch (...) {
    data_.reset();
    db_.reset();
    cacheShare_.reset();
    cacheBytes_ = 0;
    writer_ = false;
    if (lockFd >= 0) ::close(lockFd);
    if (lockFd_ >= 0) ::close(lockFd_);
    lockFd_ = -1;
    throw;
  }
  vqn_log(VQN_LOG_INFO, "Archive '%s' opened (%s).", path_.c_str(), writer_ ? "read-write" : "read-only");
}

void Archive::SetUpConnection(bool newFile) {
  // 16 KiB pages for a new file (set before anything reads it): a chunk is
  // 64 overflow pages, while the pages a batch journals stay small.
  if (newFile) db_->Exec("PRAGMA page_size=16384");
  db_->Exec("PRAGMA foreign_keys=OFF");
  char pragma[96];
  std::snprintf(pragma, sizeof pragma, "PRAGMA busy_timeout=%d", kBusyTimeoutMs);
  db_->Exec(pragma);
  if (kind_ != ConnectionKind::kReaderOfReadOnlyFile) {
    db_->Exec(kJournalMode);
    // Every commit is synced in full, a batch's too: a durable change then
    // commits with the open batch instead of after it.
    db_->Exec("PRAGMA synchronous=FULL");
  }
  // Temporary files (savepoint journals among them) are memory files of the
  // engine's VFS (memory_file.h), whatever temp_store says.
  // A batch never spills into the file before its commit: a spill would take
  // the exclusive lock and keep readers out until the batch ends.
  if (kind_ == ConnectionKind::kWriter) db_->Exec("PRAGMA cache_spill=OFF");
}

void ForgetDataFileOpens() {
  Platform::MutexLock lock(g_openedMutex);
  g_opened.clear();
}

void Archive::FitCache() {
  uint64_t cache = ConnectionCacheBytes();
  if (writer_) cache = std::max(cache, kWriterCache);  // a batch never spills
  if (cache == cacheBytes_ || !db_) return;
  char pragma[64];
  std::snprintf(pragma, sizeof pragma, "PRAGMA cache_size=-%llu", static_cast<unsigned long long>(cache / 1024));
  // Sets a number and reads no page: it cannot fail on a working connection.
  if (sqlite3_exec(db_->Handle(), pragma, nullptr, nullptr, nullptr) == SQLITE_OK) cacheBytes_ = cache;
}

bool Archive::OpenDataFile() {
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
  // between the commit and the release. A crash ends the process, and this
  // process gives back what it frees right after each commit (RunDurable):
  // once per data file and process is enough. Every open would otherwise
  // punch every free range of the file again.
  if (!FirstOpenInProcess(data_->Identity())) return false;
  Statement ready(db(), "SELECT pos, size FROM free_space WHERE ready=1");
  while (ready.Step()) data_->Release(static_cast<uint64_t>(ready.Int(0)), static_cast<uint64_t>(ready.Int(1)));
  return true;
}

void Archive::DropEveryDeadTombstone() {
  std::vector<VersionRow> dead;
  {
    ReadScope scope(*this);
    std::vector<uint32_t> slices;
    Statement s(db(), "SELECT DISTINCT slice FROM versions WHERE kind=?1 ORDER BY slice");
    s.Bind(1, int64_t{kTombstone});
    while (s.Step()) slices.push_back(static_cast<uint32_t>(s.Int(0)));
    for (const uint32_t slice : slices) {
      std::vector<VersionRow> found = DeadTombstones(slice, ChainOf(slice - 1));
      dead.insert(dead.end(), found.begin(), found.end());
    }
  }
  if (dead.empty()) return;
  try {
    RunDurable([&] {
      for (const VersionRow& row : dead) DropVersion(row);
    });
  } catch (const Failure& f) {
    // Only tidying: the archive opens as it is (a full disk, say).
    vqn_log(VQN_LOG_WARNING, "Archive '%s': deletions that hide nothing were kept (status %d).", path_.c_str(),
            f.status);
    return;
  }
  vqn_log(VQN_LOG_INFO, "Archive '%s': %zu deletions that hid nothing dropped.", path_.c_str(), dead.size());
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
  ForgetParked();  // stored above, unless that failed
  data_.reset();
  // A connection that closes cleanly serves the next open of the file.
  if (status == AR_OK && !batchLost_) IdleConnections::Keep(path_, kind_, std::move(db_));
  db_.reset();
  cacheShare_.reset();
  cacheBytes_ = 0;
  batchOpen_ = false;
  batchLost_ = false;
  DropKeptChunk();
  WipeKeys();
  if (lockFd_ >= 0) ::close(lockFd_);
  lockFd_ = -1;
  writer_ = false;
  slices_.clear();
  slicesLoaded_ = false;
  vqn_log(VQN_LOG_INFO, "Archive '%s' closed.", path_.c_str());
  if (status != AR_OK) Fail(status);
}

const char* Archive::KeepMeta(int key, std::string value) {
  std::list<std::string>& values = meta_[key];
  if (values.empty() || values.back() != value) values.push_back(std::move(value));
  return values.back().c_str();
}

}  // namespace Kelvet
