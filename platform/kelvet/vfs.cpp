#include "platform/kelvet/vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <utility>

#include "platform/kelvet/journal_probes.h"
#include "platform/kelvet/memory_file.h"
#include "platform/kelvet/private_files.h"
#include "platform/kelvet/readahead.h"
#include "platform/kelvet/unshared_file_methods.h"
#include "platform/vqn_io/vqn_io.h"

namespace Kelvet {

namespace {

sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_vfs;

struct File {
  sqlite3_file base;
  sqlite3_file* real;
  int fd;                  // own descriptor of the main database file, for the advice only
  const char* newJournal;  // a journal opened with "create", until its first sync
  const char* database;    // the main database file's path, while its journal probes are counted
  CommitBarrier* barrier;  // waited for by the next sync of the main database file
  SequentialAdvice advice;
};

// A read-only open of a journal, served by the database file's kept
// descriptor (see journal_probes.h). SQLite only reads such a file.
struct ProbeFile {
  sqlite3_file base;
  std::shared_ptr<const JournalProbe> probe;
};
static_assert(sizeof(ProbeFile) <= sizeof(File), "a probe lives in the space of a file");

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

int Close(sqlite3_file* file) {
  File* f = reinterpret_cast<File*>(file);
  if (f->fd >= 0) ::close(f->fd);
  f->fd = -1;
  const int rc = f->real->pMethods->xClose(f->real);
  if (f->database) TheJournalProbes().Closed(f->database);
  f->database = nullptr;
  return rc;
}

int Read(sqlite3_file* file, void* buf, int amount, sqlite3_int64 offset) {
  File* f = reinterpret_cast<File*>(file);
  f->advice.Note(f->fd, offset, amount);
  return f->real->pMethods->xRead(f->real, buf, amount, offset);
}

// A write refused for lack of room (disk full, quota, file size limit) is
// reported as SQLITE_FULL, which the engine answers with "no space".
int MapNoSpace(sqlite3_file* f, int rc) {
  if ((rc & 0xff) != SQLITE_IOERR) return rc;
  int lastErrno = 0;
  if (Real(f)->pMethods->xFileControl(Real(f), SQLITE_FCNTL_LAST_ERRNO, &lastErrno) != SQLITE_OK) return rc;
  return lastErrno == ENOSPC || lastErrno == EFBIG || lastErrno == EDQUOT ? SQLITE_FULL : rc;
}

int Write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  return MapNoSpace(f, Real(f)->pMethods->xWrite(Real(f), b, n, o));
}
int Truncate(sqlite3_file* f, sqlite3_int64 s) { return MapNoSpace(f, Real(f)->pMethods->xTruncate(Real(f), s)); }
int FileSize(sqlite3_file* f, sqlite3_int64* s) { return Real(f)->pMethods->xFileSize(Real(f), s); }
int Lock(sqlite3_file* f, int l) { return Real(f)->pMethods->xLock(Real(f), l); }
int Unlock(sqlite3_file* f, int l) { return Real(f)->pMethods->xUnlock(Real(f), l); }
int CheckReserved(sqlite3_file* f, int* r) { return Real(f)->pMethods->xCheckReservedLock(Real(f), r); }
int FileControl(sqlite3_file* f, int op, void* a) { return Real(f)->pMethods->xFileControl(Real(f), op, a); }
int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int Characteristics(sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); }
int ShmMap(sqlite3_file* f, int pg, int sz, int e, void volatile** p) {
  return Real(f)->pMethods->xShmMap(Real(f), pg, sz, e, p);
}
int ShmLock(sqlite3_file* f, int o, int n, int fl) { return Real(f)->pMethods->xShmLock(Real(f), o, n, fl); }
void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int d) { return Real(f)->pMethods->xShmUnmap(Real(f), d); }
int Fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return Real(f)->pMethods->xFetch(Real(f), o, n, p); }
int Unfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { return Real(f)->pMethods->xUnfetch(Real(f), o, p); }

// A rollback journal opened with "create" makes the default VFS sync the
// folder at the journal's first sync, and a persistent journal is opened
// again for every transaction. Once this process has synced the folder after
// opening a journal, the journal's name is known to be durable: while the file
// exists it is opened without "create", which saves an open and a sync of
// the folder per commit.
class DurableJournals {
 public:
  // The flags to open `name` with.
  int FlagsFor(const char* name, int flags) {
    if (!(flags & SQLITE_OPEN_MAIN_JOURNAL) || !(flags & SQLITE_OPEN_CREATE) || !name) return flags;
    std::lock_guard<std::mutex> lock(mutex_);
    return names_.count(name) ? flags & ~SQLITE_OPEN_CREATE : flags;
  }
  // After a journal opened with "create" was synced (with its folder).
  void Synced(const char* name) {
    std::lock_guard<std::mutex> lock(mutex_);
    names_.insert(name);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> names_;  // bounded by the archives this process opened
};

DurableJournals& Journals() {
  static auto* const journals = new DurableJournals();  // used by connections that may outlive statics
  return *journals;
}

int Sync(sqlite3_file* file, int flags) {
  File* f = reinterpret_cast<File*>(file);
  const int rc = f->real->pMethods->xSync(f->real, flags);
  if (rc == SQLITE_OK && f->newJournal) {
    Journals().Synced(f->newJournal);
    f->newJournal = nullptr;
  }
  CommitBarrier* const barrier = std::exchange(f->barrier, nullptr);
  if (rc == SQLITE_OK && barrier && !barrier->Wait()) return SQLITE_IOERR_FSYNC;
  return rc;
}

const sqlite3_io_methods kMethods = {
    3,        Close,         Read,        Write,      Truncate,        Sync,   FileSize, Lock,
    Unlock,   CheckReserved, FileControl, SectorSize, Characteristics, ShmMap, ShmLock,  ShmBarrier,
    ShmUnmap, Fetch,         Unfetch,
};

ProbeFile* Probe(sqlite3_file* f) { return reinterpret_cast<ProbeFile*>(f); }

int ProbeClose(sqlite3_file* f) {
  Probe(f)->~ProbeFile();
  return SQLITE_OK;
}

// As the default VFS reads: a short read fills the rest with zeros.
int ProbeRead(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
  char* out = static_cast<char*>(buf);
  int got = 0;
  while (got < amount) {
    const ssize_t n = ::pread(Probe(f)->probe->Fd(), out + got, static_cast<size_t>(amount - got), offset + got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SQLITE_IOERR_READ;
    if (n == 0) break;
    got += static_cast<int>(n);
  }
  if (got == amount) return SQLITE_OK;
  std::memset(out + got, 0, static_cast<size_t>(amount - got));
  return SQLITE_IOERR_SHORT_READ;
}

int ProbeFileSize(sqlite3_file* f, sqlite3_int64* size) {
  struct stat st {};
  if (::fstat(Probe(f)->probe->Fd(), &st) != 0) return SQLITE_IOERR_FSTAT;
  *size = st.st_size;
  return SQLITE_OK;
}

int ProbeWrite(sqlite3_file*, const void*, int, sqlite3_int64) { return SQLITE_READONLY; }
int ProbeTruncate(sqlite3_file*, sqlite3_int64) { return SQLITE_READONLY; }

constexpr sqlite3_io_methods kProbeMethods =
    UnsharedFileMethods(ProbeClose, ProbeRead, ProbeWrite, ProbeTruncate, ProbeFileSize);

// Whether SQLite opens a journal only to look at it.
bool IsJournalProbe(const char* name, int flags) {
  return name && (flags & SQLITE_OPEN_MAIN_JOURNAL) && (flags & SQLITE_OPEN_READONLY) &&
         !(flags & (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
}

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  if (IsTemporaryFile(name, flags)) {
    const int rc = OpenMemoryFile(file, flags);
    if (rc == SQLITE_OK && outFlags) *outFlags = flags;
    return rc;
  }
  if (IsJournalProbe(name, flags)) {
    if (std::shared_ptr<const JournalProbe> probe = TheJournalProbes().Find(name)) {
      new (Probe(file)) ProbeFile{{&kProbeMethods}, std::move(probe)};
      if (outFlags) *outFlags = flags;
      return SQLITE_OK;
    }
  }
  File* f = reinterpret_cast<File*>(file);
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  f->fd = -1;
  f->newJournal = nullptr;
  f->database = nullptr;
  f->barrier = nullptr;
  new (&f->advice) SequentialAdvice();
  // The database file is opened (and made, 0600) here before SQLite opens it:
  // SQLite would make it 0644 less the umask, and gives its journal the
  // database file's mode. The descriptor then serves the read-ahead.
  if ((flags & SQLITE_OPEN_MAIN_DB) && name) {
    if (flags & SQLITE_OPEN_READWRITE)
      f->fd = OpenPrivateFile(name, O_RDWR | ((flags & SQLITE_OPEN_CREATE) ? O_CREAT : 0));
    if (f->fd < 0) f->fd = ::open(name, O_RDONLY | O_CLOEXEC);
  }
  int opened = Journals().FlagsFor(name, flags);
  int rc = g_real->xOpen(g_real, name, f->real, opened, outFlags);
  if (rc != SQLITE_OK && opened != flags) {
    // The journal is gone (its archive was made anew): it is made again, and
    // its folder synced.
    if (f->real->pMethods) f->real->pMethods->xClose(f->real);
    opened = flags;
    rc = g_real->xOpen(g_real, name, f->real, opened, outFlags);
  }
  if (rc != SQLITE_OK || !f->real->pMethods) {
    if (f->fd >= 0) ::close(f->fd);
    f->fd = -1;
    f->base.pMethods = nullptr;
    return rc;
  }
  f->base.pMethods = &kMethods;
  if ((opened & SQLITE_OPEN_MAIN_JOURNAL) && (opened & SQLITE_OPEN_CREATE)) f->newJournal = name;
  if ((flags & SQLITE_OPEN_MAIN_DB) && name) {
    TheJournalProbes().Opened(name);
    f->database = name;
  }
  return SQLITE_OK;
}

int Delete(sqlite3_vfs*, const char* n, int s) { return g_real->xDelete(g_real, n, s); }
int Access(sqlite3_vfs*, const char* n, int f, int* r) { return g_real->xAccess(g_real, n, f, r); }
int FullPath(sqlite3_vfs*, const char* n, int sz, char* out) { return g_real->xFullPathname(g_real, n, sz, out); }
void* DlOpen(sqlite3_vfs*, const char* n) { return g_real->xDlOpen(g_real, n); }
void DlError(sqlite3_vfs*, int n, char* m) { g_real->xDlError(g_real, n, m); }
void (*DlSym(sqlite3_vfs*, void* h, const char* s))(void) { return g_real->xDlSym(g_real, h, s); }
void DlClose(sqlite3_vfs*, void* h) { g_real->xDlClose(g_real, h); }
int Randomness(sqlite3_vfs*, int n, char* out) { return g_real->xRandomness(g_real, n, out); }
int Sleep(sqlite3_vfs*, int us) { return g_real->xSleep(g_real, us); }
int CurrentTime(sqlite3_vfs*, double* t) { return g_real->xCurrentTime(g_real, t); }
int LastError(sqlite3_vfs*, int n, char* m) { return g_real->xGetLastError(g_real, n, m); }
int CurrentTime64(sqlite3_vfs*, sqlite3_int64* t) { return g_real->xCurrentTimeInt64(g_real, t); }

}  // namespace

namespace {

// The main database file of `db`, when it is opened through this VFS.
File* MainFile(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
      file->pMethods != &kMethods)
    return nullptr;
  return reinterpret_cast<File*>(file);
}

}  // namespace

bool SetCommitBarrier(sqlite3* db, CommitBarrier* barrier) {
  File* f = MainFile(db);
  if (!f) return false;
  f->barrier = barrier;
  return true;
}

bool MainFileIdentity(sqlite3* db, FileIdentity& identity) {
  const File* f = MainFile(db);
  if (!f) return false;
  struct stat st {};
  if (f->fd < 0 || ::fstat(f->fd, &st) != 0) return false;
  identity = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return true;
}

const char* EngineVfsName() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Every connection is opened through here, so SQLite is configured before
    // its first use: without memory statistics, each allocation and free of
    // every connection no longer takes one lock shared by the whole process.
    // Refused only when something opened SQLite before the engine did; it
    // then works as it is.
    if (sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) != SQLITE_OK)
      vqn_log(VQN_LOG_WARNING, "SQLite was started before the archive engine; its memory statistics stay on.");
    // Statement journals are opened through this VFS from their first byte,
    // as memory files (memory_file.h), instead of in SQLite's own journal in
    // memory, which allocates every KiB it holds anew for every savepoint.
    // Where this is refused they spill into a memory file past 64 KiB.
    (void)sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, 0);
    g_real = sqlite3_vfs_find(nullptr);
    std::memset(&g_vfs, 0, sizeof g_vfs);
    g_vfs.iVersion = 2;
    g_vfs.szOsFile = static_cast<int>(std::max(sizeof(File) + g_real->szOsFile, MemoryFileBytes()));
    g_vfs.mxPathname = g_real->mxPathname;
    g_vfs.zName = "kelvet";
    g_vfs.xOpen = Open;
    g_vfs.xDelete = Delete;
    g_vfs.xAccess = Access;
    g_vfs.xFullPathname = FullPath;
    g_vfs.xDlOpen = DlOpen;
    g_vfs.xDlError = DlError;
    g_vfs.xDlSym = DlSym;
    g_vfs.xDlClose = DlClose;
    g_vfs.xRandomness = Randomness;
    g_vfs.xSleep = Sleep;
    g_vfs.xCurrentTime = CurrentTime;
    g_vfs.xGetLastError = LastError;
    g_vfs.xCurrentTimeInt64 = CurrentTime64;
    sqlite3_vfs_register(&g_vfs, 0);
  });
  return "kelvet";
}

}  // namespace Kelvet
