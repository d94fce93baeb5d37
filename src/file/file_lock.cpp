#include "file/file_lock.h"

#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <new>
#include <vector>

#include "common/environment.h"
#include "common/safe_assert.h"
#include "common/safe_close.h"

namespace LinuxEx {
namespace {

// Invariant checks of the layer, reported with their fixed line and going on.
#define LX_CHECK(condition, line) \
  ((condition) ? (void)0 : (void)::Common::SafeAssertFailed(#condition, __FILE__, (line)))

constexpr int LOCK_NONE = 0;
constexpr int LOCK_SHARED = 1;
constexpr int LOCK_EXCLUSIVE = 2;
constexpr std::int64_t kMaxOffset = INT64_MAX;

// ---- trace -----------------------------------------------------------------

std::atomic<long> g_fsTypeOverride{0};
std::atomic<int> g_traceLevel{-1};

int TraceLevel() {
  int level = g_traceLevel.load(std::memory_order_relaxed);
  if (level < 0) {
    const int saved = errno;
    Common::UString value = Common::GetEnvironmentVariable(u"LX_SUPP_LOG");
    std::string narrow(value.begin(), value.end());
    level = TraceLevelFromText(narrow.c_str());
    g_traceLevel.store(level, std::memory_order_relaxed);
    errno = saved;
  }
  return level;
}

// The common line prefix parts and the descriptor's name.
struct TracePrefix {
  unsigned long long now;
  int pid;
  char thread[64];
  char name[4096];

  explicit TracePrefix(int fd) {
    now = static_cast<unsigned long long>(std::time(nullptr));
    pid = static_cast<int>(::getpid());
    std::snprintf(thread, sizeof(thread), "%ld", static_cast<long>(::syscall(SYS_gettid)));
    char link[64];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, name, sizeof(name) - 1);
    if (n < 0) {
      std::snprintf(name, sizeof(name), "(invalid fd)");
    } else {
      name[n] = 0;
    }
  }
};

void CallTrace(const char* tag, int fd) {
  if (TraceLevel() < 2) return;
  const int saved = errno;
  TracePrefix p(fd);
  std::fprintf(stderr, "%llu:[%d:%s] %s:called with fd = %d, name = %s\n", p.now, p.pid, p.thread, tag, fd, p.name);
  errno = saved;
}

void ErrorTrace(const char* tag, int line, int fd) {
  if (TraceLevel() < 1) return;
  const int saved = errno;
  TracePrefix p(fd);
  std::fprintf(stderr, "%llu:[%d:%s] %s:Line = %d, Error = %d, name = %s\n", p.now, p.pid, p.thread, tag, line, saved,
               p.name);
  errno = saved;
}

const char* FlockTypeName(short type) {
  switch (type) {
    case F_RDLCK: return "F_RDLCK";
    case F_WRLCK: return "F_WRLCK";
    case F_UNLCK: return "F_UNLCK";
    default: return "Unknown";
  }
}

const char* WhenceName(short whence) {
  switch (whence) {
    case SEEK_SET: return "SEEK_SET";
    case SEEK_CUR: return "SEEK_CUR";
    case SEEK_END: return "SEEK_END";
    default: return "Unknown";
  }
}

void StructureTrace(const char* tag, const char* prefix, int fd, const struct flock& lock, bool withPid) {
  if (TraceLevel() < 2) return;
  const int saved = errno;
  TracePrefix p(fd);
  if (withPid) {
    std::fprintf(stderr, "%llu:[%d:%s] %s:%s: LockType %s, whence %s, start %llu, len %llu, pid %llu\n", p.now, p.pid,
                 p.thread, tag, prefix, FlockTypeName(lock.l_type), WhenceName(lock.l_whence),
                 static_cast<unsigned long long>(lock.l_start), static_cast<unsigned long long>(lock.l_len),
                 static_cast<unsigned long long>(lock.l_pid));
  } else {
    std::fprintf(stderr, "%llu:[%d:%s] %s:%s: LockType %s, whence %s, start %llu, len %llu\n", p.now, p.pid, p.thread,
                 tag, prefix, FlockTypeName(lock.l_type), WhenceName(lock.l_whence),
                 static_cast<unsigned long long>(lock.l_start), static_cast<unsigned long long>(lock.l_len));
  }
  errno = saved;
}

const char* LockTypeName(int type) {
  switch (type) {
    case LOCK_NONE: return "LOCK_NONE";
    case LOCK_SHARED: return "LOCK_SHARED";
    case LOCK_EXCLUSIVE: return "LOCK_EXCLUSIVE";
    default: return "Unknown";
  }
}

// ---- mutexes ---------------------------------------------------------------

void LockMutex(pthread_mutex_t* mutex) {
  const int res = ::pthread_mutex_lock(mutex);
  LX_CHECK(res == 0, 185);
}

void UnlockMutex(pthread_mutex_t* mutex) {
  const int res = ::pthread_mutex_unlock(mutex);
  LX_CHECK(res == 0, 191);
}

// ---- regions ---------------------------------------------------------------

struct FileRegion {
  std::int64_t Start;
  std::int64_t Len;
  int OwnerFd;

  FileRegion(std::int64_t start, std::int64_t len, int ownerFd = -1) : Start(start), Len(len), OwnerFd(ownerFd) {
    LX_CHECK(start >= 0, 290);
    LX_CHECK(len >= 0, 291);
    LX_CHECK(ownerFd >= -1, 292);
  }
  std::int64_t End() const { return Start + Len; }
  bool Overlaps(const FileRegion& other) const { return Start < other.End() && other.Start < End(); }
  friend bool operator<(const FileRegion& a, const FileRegion& b) {
    if (a.Start != b.Start) return a.Start < b.Start;
    if (a.Len != b.Len) return a.Len < b.Len;
    return a.OwnerFd < b.OwnerFd;
  }
};

struct RegionState {
  int Type = LOCK_NONE;
  std::uint32_t LockCount = 0;
};

struct LockWaiter {
  FileRegion Region;
  int Type;
  pthread_cond_t* Condition;
  bool* Granted;
};

int AccessIndex(int flags) { return (flags & O_RDWR) ? 2 : (flags & O_WRONLY); }

class FileObject {
 public:
  FileObject() {
    pthread_mutexattr_t attributes;
    ::pthread_mutexattr_init(&attributes);
    ::pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    ::pthread_mutex_init(&mutex, &attributes);
    ::pthread_mutexattr_destroy(&attributes);
  }
  FileObject(const FileObject&) = delete;
  FileObject& operator=(const FileObject&) = delete;
  virtual ~FileObject() {
    LX_CHECK(RefCount == 0, 422);
    CloseFds();
    ::pthread_mutex_destroy(&mutex);
  }

  // The kernel lock call: 0, or -1 with errno.
  virtual int SysLockOp(int fd, std::int64_t start, std::int64_t len, int type, bool wait);
  // The kernel side of releasing a region.
  virtual void DoUnlockRegion(int fd, std::int64_t start, std::int64_t len) = 0;

  // Regions overlapping [start, start + len), in table order.
  std::vector<std::map<FileRegion, RegionState>::iterator> GetRange(std::int64_t start, std::int64_t len) {
    std::vector<std::map<FileRegion, RegionState>::iterator> found;
    const FileRegion probe(start, len);
    for (auto it = Regions.begin(); it != Regions.end() && it->first.Start < probe.End(); ++it) {
      if (it->first.Overlaps(probe)) found.push_back(it);
    }
    return found;
  }

  bool CanLock(const FileRegion& reg, int type) {
    LX_CHECK(reg.Start >= 0, 625);
    LX_CHECK(reg.Len > 0, 626);
    LX_CHECK(reg.OwnerFd >= 0, 627);
    LX_CHECK(type != LOCK_NONE, 628);
    for (auto it : GetRange(reg.Start, reg.Len)) {
      LX_CHECK(it->first.Start >= 0, 634);
      LX_CHECK(it->first.Len > 0, 635);
      LX_CHECK(it->first.OwnerFd > -1, 636);
      LX_CHECK(it->second.Type != LOCK_NONE, 637);
      if (type == LOCK_EXCLUSIVE || it->second.Type != LOCK_SHARED) return false;
    }
    return true;
  }

  void AddRegion(const FileRegion& region, int type) {
    RegionState& st = Regions[region];
    if (st.Type != LOCK_NONE) {
      LX_CHECK(st.Type == LOCK_SHARED && type == LOCK_SHARED, 656);
    } else {
      LX_CHECK(st.LockCount == 0, 651);
      st.Type = type;
    }
    ++st.LockCount;
  }

  // Erases the region and grants the first waiter that can lock now.
  void RemoveRegion(const FileRegion& region) {
    auto it = Regions.find(region);
    LX_CHECK(it != Regions.end(), 664);
    if (it == Regions.end()) return;
    LX_CHECK(it->second.Type != LOCK_NONE, 665);
    LX_CHECK(it->second.LockCount == 1, 666);
    Regions.erase(it);
    for (auto waiter = Waiters.begin(); waiter != Waiters.end(); ++waiter) {
      if (!CanLock(waiter->Region, waiter->Type)) continue;
      AddRegion(waiter->Region, waiter->Type);
      *waiter->Granted = true;
      ::pthread_cond_signal(waiter->Condition);
      Waiters.erase(waiter);
      break;
    }
  }

  void CloseFds() {
    for (auto& queue : Parked) {
      while (!queue.empty()) {
        const int fd = queue.front();
        CallTrace("CloseFds", fd);
        const int res = SafeClose(fd);
        LX_CHECK(res == 0, 437);
        queue.pop_front();
      }
    }
  }

  pthread_mutex_t mutex;
  std::deque<int> Parked[3];
  std::map<FileRegion, RegionState> Regions;
  std::deque<LockWaiter> Waiters;
  std::uint64_t RefCount = 0;
};

int FileObject::SysLockOp(int fd, std::int64_t start, std::int64_t len, int type, bool wait) {
  CallTrace("SysLockOp", fd);
  struct flock lock {};
  lock.l_type = type == LOCK_NONE ? F_UNLCK : type == LOCK_SHARED ? F_RDLCK : F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = (start == 0 && len == kMaxOffset) ? 0 : len;
  StructureTrace("DumpFlockStruct", "calling fcntl for ", fd, lock, false);
  const int result = ::fcntl(fd, wait ? F_SETLKW : F_SETLK, &lock);
  if (result != 0 && TraceLevel() >= 2) {
    const int saved = errno;
    if (::fcntl(fd, F_GETLK, &lock) == 0) StructureTrace("DumpFlockStructPid", "Lock err, busy lock ", fd, lock, true);
    errno = saved;
  }
  return result;
}

// Any file system but CIFS: the kernel lock belongs to the process, so a
// release unlocks only the bytes that no other region still covers.
class PosixFileObject : public FileObject {
 public:
  void DoUnlockRegion(int fd, std::int64_t start, std::int64_t len) override {
    CallTrace("DoUnlockRegion", fd);
    std::int64_t restStart = start;
    std::int64_t restEnd = start + len;
    std::vector<std::pair<std::int64_t, std::int64_t>> pieces;
    const FileRegion self(start, len, fd);
    for (auto i : GetRange(start, len)) {
      if (!(i->first < self) && !(self < i->first)) continue;
      LX_CHECK(i->first.Overlaps(FileRegion(start, len)), 695);
      LX_CHECK(i->second.Type == LOCK_SHARED, 696);
      LX_CHECK(i->second.LockCount >= 1, 697);
      const std::int64_t oStart = i->first.Start;
      const std::int64_t oEnd = i->first.End();
      if (restStart >= restEnd || !(oStart < restEnd && restStart < oEnd)) continue;
      if (oStart > restStart && oEnd < restEnd) {
        pieces.emplace_back(restStart, oStart);
        restStart = oEnd;
      } else if (oStart > restStart) {
        restEnd = oStart;
      } else if (oEnd < restEnd) {
        restStart = oEnd;
      } else {
        restEnd = restStart;
      }
    }
    if (restStart < restEnd) pieces.emplace_back(restStart, restEnd);
    for (const auto& [pieceStart, pieceEnd] : pieces) {
      const int res = SysLockOp(fd, pieceStart, pieceEnd - pieceStart, LOCK_NONE, false);
      LX_CHECK(res == 0, 707);
    }
  }
};

// CIFS below a network mount folder: the server keeps per-handle ranges, so a
// release unlocks exactly its range.
class WindowsFileObject : public FileObject {
 public:
  void DoUnlockRegion(int fd, std::int64_t start, std::int64_t len) override {
    const int res = SysLockOp(fd, start, len, LOCK_NONE, false);
    LX_CHECK(res == 0, 750);
  }
};

// Other CIFS files: only whole-file locks, taken with flock.
class WindowsFileObjectNoRanges : public WindowsFileObject {
 public:
  int SysLockOp(int fd, std::int64_t start, std::int64_t len, int type, bool wait) override {
    CallTrace("SysLockOp", fd);
    if (start != 0 || len != kMaxOffset) {
      if (TraceLevel() >= 2) {
        TracePrefix p(fd);
        std::fprintf(stderr, "%llu:[%d:%s] %s:Lock %s not supp name='%s', fd=%d, start=%llu, len=%llu, wait=%d\n",
                     p.now, p.pid, p.thread, "SysLockOp", LockTypeName(type), p.name, fd,
                     static_cast<unsigned long long>(start), static_cast<unsigned long long>(len), wait ? 1 : 0);
      }
      errno = EOPNOTSUPP;
      return -1;
    }
    int operation = type == LOCK_NONE ? LOCK_UN : type == LOCK_SHARED ? LOCK_SH : LOCK_EX;
    if (!wait) operation |= LOCK_NB;
    return ::flock(fd, operation);
  }
};

// ---- process-wide tables ---------------------------------------------------

struct FileKey {
  unsigned char FsId[8];
  std::uint64_t Device;
  std::uint64_t Inode;
  friend bool operator<(const FileKey& a, const FileKey& b) {
    if (const int c = std::memcmp(a.FsId, b.FsId, sizeof(a.FsId))) return c < 0;
    if (a.Device != b.Device) return a.Device < b.Device;
    return a.Inode < b.Inode;
  }
};

struct DescriptorEntry {
  int Flags;
  std::map<FileKey, FileObject*>::iterator File;
};

pthread_mutex_t g_tableMutex = PTHREAD_MUTEX_INITIALIZER;

// Created at first use and kept for the life of the process.
std::map<FileKey, FileObject*>& FileTable() {
  static auto* table = new std::map<FileKey, FileObject*>;
  return *table;
}

std::map<int, DescriptorEntry>& DescriptorTable() {
  static auto* table = new std::map<int, DescriptorEntry>;
  return *table;
}

FileKey MakeKey(const struct stat& st, const struct statfs* fs) {
  FileKey key{};
  if (fs) std::memcpy(key.FsId, &fs->f_fsid, sizeof(key.FsId));
  key.Device = st.st_dev;
  key.Inode = st.st_ino;
  return key;
}

long FileSystemType(const struct statfs* fs) {
  const long injected = g_fsTypeOverride.load();
  if (injected) return injected;
  return fs ? static_cast<long>(fs->f_type) : 0;
}

FileObject* MakeFileObject(const char* path, long fsType) {
  switch (ChooseFileObjectKind(path, fsType)) {
    case FileObjectKind::kWindows: return new WindowsFileObject;
    case FileObjectKind::kWindowsNoRanges: return new WindowsFileObjectNoRanges;
    default: return new PosixFileObject;
  }
}

// Holds a mutex of the layer until it goes out of scope or is unlocked, also
// when memory runs out in between.
class MutexGuard {
 public:
  explicit MutexGuard(pthread_mutex_t* mutex) : mutex_(mutex) { LockMutex(mutex_); }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
  ~MutexGuard() {
    if (locked_) UnlockMutex(mutex_);
  }
  void Lock() {
    LockMutex(mutex_);
    locked_ = true;
  }
  void Unlock() {
    locked_ = false;
    UnlockMutex(mutex_);
  }

 private:
  pthread_mutex_t* mutex_;
  bool locked_ = true;
};

int LockRegion(FileObject* file, int fd, std::int64_t start, std::int64_t len, int type, bool wait) {
  CallTrace("LockRegion", fd);
  const FileRegion region(start, len, fd);
  MutexGuard guard(&file->mutex);
  if (file->CanLock(region, type)) {
    file->AddRegion(region, type);
  } else if (!wait) {
    errno = EAGAIN;
    ErrorTrace("LockRegion", 453, fd);
    return -1;
  } else {
    LX_CHECK(region.Len > 0, 374);
    LX_CHECK(type != LOCK_NONE, 375);
    pthread_cond_t condition = PTHREAD_COND_INITIALIZER;
    bool granted = false;
    file->Waiters.push_back(LockWaiter{region, type, &condition, &granted});
    // RemoveRegion adds the region before it signals, so a wake-up without
    // the grant just sleeps again.
    while (!granted) ::pthread_cond_wait(&condition, &file->mutex);
    ::pthread_cond_destroy(&condition);
  }
  auto curr = file->Regions.find(region);
  LX_CHECK(curr != file->Regions.end() && curr->second.Type != LOCK_NONE, 466);
  if (curr != file->Regions.end() && curr->second.LockCount >= 2) return 0;
  if (wait) {
    guard.Unlock();
    if (file->SysLockOp(fd, start, len, type, true) == 0) return 0;
    const int saved = errno;
    guard.Lock();
    file->RemoveRegion(region);
    errno = saved;
    ErrorTrace("LockRegion", 490, fd);
    return -1;
  }
  if (file->SysLockOp(fd, start, len, type, false) == 0) return 0;
  const int saved = errno;
  file->RemoveRegion(region);
  errno = saved;
  ErrorTrace("LockRegion", 477, fd);
  return -1;
}

int UnlockRegion(FileObject* file, int fd, std::int64_t start, std::int64_t len) {
  CallTrace("UnlockRegion", fd);
  MutexGuard guard(&file->mutex);
  const FileRegion region(start, len, fd);
  auto it = file->Regions.find(region);
  if (it == file->Regions.end()) {
    errno = EINVAL;
    ErrorTrace("UnlockRegion", 504, fd);
    return -1;
  }
  LX_CHECK(it->second.LockCount > 0, 507);
  LX_CHECK(it->second.Type != LOCK_NONE, 508);
  if (it->second.LockCount >= 2) {
    --it->second.LockCount;
  } else {
    file->DoUnlockRegion(fd, start, len);
    file->RemoveRegion(region);
  }
  return 0;
}

int DoLockOp(int fd, int cmd, std::int64_t start, std::int64_t len, int type) {
  CallTrace("DoLockOp", fd);
  MutexGuard table(&g_tableMutex);
  CallTrace("GetFileObject", fd);
  auto& descriptors = DescriptorTable();
  auto entry = descriptors.find(fd);
  if (entry == descriptors.end() || !entry->second.File->second) {
    errno = EBADF;
    ErrorTrace("DoLockOp", 961, fd);
    return -1;
  }
  FileObject* file = entry->second.File->second;
  if (type != LOCK_NONE && cmd == F_SETLKW) {
    table.Unlock();
    return LockRegion(file, fd, start, len, type, true);
  }
  return type != LOCK_NONE ? LockRegion(file, fd, start, len, type, false) : UnlockRegion(file, fd, start, len);
}

}  // namespace

FileObjectKind ChooseFileObjectKind(const char* path, long fsType) {
  if (fsType != kCifsFileSystemType) return FileObjectKind::kPosix;
  LX_CHECK(path[0] == '/', 822);
  static constexpr char kMountFolder[] = "/tmp/.mnt_net_";
  const std::size_t length = std::strlen(path);
  if (length >= 20 && std::strncmp(path, kMountFolder, 14) == 0 && (path[20] == '/' || path[20] == 0)) {
    return FileObjectKind::kWindows;
  }
  return FileObjectKind::kWindowsNoRanges;
}

int TraceLevelFromText(const char* value) {
  if (!value || !*value) return 0;
  return (value[0] == 'F' || value[0] == 'f') ? 2 : 1;
}

void SetFileSystemTypeForTesting(long fsType) { g_fsTypeOverride.store(fsType); }

}  // namespace LinuxEx

using namespace LinuxEx;

int GetDescriptor(const char* path, int flags, mode_t mode) {
  try {
    int fd = -1;
    std::map<FileKey, FileObject*>::iterator file;
    if (!(flags & (O_CREAT | O_EXCL))) {
      struct stat st {};
      // A caller that refuses a final symbolic link must not get the parked
      // descriptor of its target.
      const bool noFollow = (flags & O_NOFOLLOW) != 0;
      if ((noFollow ? ::lstat(path, &st) : ::stat(path, &st)) != 0) return -1;
      if (!(noFollow && S_ISLNK(st.st_mode))) {
        struct statfs fs {};
        const bool haveFs = ::statfs(path, &fs) == 0;
        const FileKey key = MakeKey(st, haveFs ? &fs : nullptr);
        LockMutex(&g_tableMutex);
        file = FileTable().find(key);
        if (file != FileTable().end()) {
          LockMutex(&file->second->mutex);
          auto& queue = file->second->Parked[AccessIndex(flags)];
          if (!queue.empty()) {
            fd = queue.front();
            LX_CHECK(fd >= 0, 529);
            queue.pop_front();
            const off_t res = ::lseek(fd, 0, SEEK_SET);
            LX_CHECK(res == 0, 531);
          }
          UnlockMutex(&file->second->mutex);
        }
        if (fd < 0) UnlockMutex(&g_tableMutex);
      }
    }
    if (fd < 0) {
      fd = ::open(path, flags, mode);
      if (fd < 0) return -1;
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        const int saved = errno;
        LX_CHECK(false, 883);
        ErrorTrace("GetDescriptor", 884, fd);
        SafeClose(fd);
        errno = saved;
        return -1;
      }
      struct statfs fs {};
      const bool haveFs = ::fstatfs(fd, &fs) == 0;
      const FileKey key = MakeKey(st, haveFs ? &fs : nullptr);
      LockMutex(&g_tableMutex);
      file = FileTable().find(key);
      if (file == FileTable().end()) {
        try {
          std::unique_ptr<FileObject> object(MakeFileObject(path, FileSystemType(haveFs ? &fs : nullptr)));
          file = FileTable().emplace(key, object.get()).first;
          object.release();
        } catch (const std::bad_alloc&) {
          UnlockMutex(&g_tableMutex);
          SafeClose(fd);
          errno = ENOMEM;
          return -1;
        }
      }
    }
    // Register the descriptor; the table mutex is held here.
    try {
      DescriptorEntry& entry = DescriptorTable()[fd];
      entry.Flags = flags;
      entry.File = file;
    } catch (const std::bad_alloc&) {
      UnlockMutex(&g_tableMutex);
      errno = ENOMEM;
      return -1;
    }
    LX_CHECK(file->second != nullptr, 1017);
    LockMutex(&file->second->mutex);
    ++file->second->RefCount;
    UnlockMutex(&file->second->mutex);
    UnlockMutex(&g_tableMutex);
    return fd;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
}

int LinuxExRangeLock(int fd, int cmd, struct flock* lock) {
  CallTrace("LinuxExRangeLock", fd);
  if (!lock) {
    errno = EFAULT;
    ErrorTrace("LinuxExRangeLock", 1067, fd);
    return -1;
  }
  if (lock->l_whence != SEEK_SET || (cmd != F_SETLK && cmd != F_SETLKW)) {
    errno = EOPNOTSUPP;
    ErrorTrace("LinuxExRangeLock", 1075, fd);
    return -1;
  }
  // A negative length, or a range past the largest offset, is no range.
  if (lock->l_start < 0 || lock->l_len < 0 || lock->l_len > kMaxOffset - lock->l_start) {
    errno = EINVAL;
    ErrorTrace("LinuxExRangeLock", 1083, fd);
    return -1;
  }
  if (lock->l_len == 0 && lock->l_start == kMaxOffset) {
    errno = EINVAL;
    ErrorTrace("LinuxExRangeLock", 1091, fd);
    return -1;
  }
  const std::int64_t start = lock->l_start;
  const std::int64_t len = lock->l_len == 0 ? kMaxOffset - start : lock->l_len;
  const int type = lock->l_type == F_RDLCK ? LOCK_SHARED : lock->l_type == F_WRLCK ? LOCK_EXCLUSIVE : LOCK_NONE;
  try {
    return DoLockOp(fd, cmd, start, len, type);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    ErrorTrace("LinuxExRangeLock", 1108, fd);
    return -1;
  }
}

int LinuxExClose(int fd) {
  CallTrace("LinuxExClose", fd);
  try {
    MutexGuard table(&g_tableMutex);
    auto& descriptors = DescriptorTable();
    auto entry = descriptors.find(fd);
    if (entry == descriptors.end()) {
      errno = EBADF;
      ErrorTrace("ReleaseDescriptor", 937, fd);
      return -1;
    }
    auto fileEntry = entry->second.File;
    FileObject* file = fileEntry->second;
    const int index = AccessIndex(entry->second.Flags);
    {
      MutexGuard guard(&file->mutex);
      LX_CHECK(file->RefCount > 0, 545);
      // Release every region of this descriptor, however often it was taken.
      for (;;) {
        auto owned = file->Regions.begin();
        while (owned != file->Regions.end() && owned->first.OwnerFd != fd) ++owned;
        if (owned == file->Regions.end()) break;
        const FileRegion region = owned->first;
        const int res = UnlockRegion(file, fd, region.Start, region.Len);
        LX_CHECK(res == 0, 553);
        if (res != 0) break;
      }
      if (!file->Regions.empty()) {
        LX_CHECK(file->RefCount > 1, 567);
        file->Parked[index].push_back(fd);
      } else {
        file->CloseFds();
        CallTrace("ReleaseDescriptor", fd);
        const int res = SafeClose(fd);
        LX_CHECK(res == 0, 562);
      }
      --file->RefCount;
    }
    if (file->RefCount == 0) {
      delete file;
      FileTable().erase(fileEntry);
    }
    descriptors.erase(entry);
    return 0;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    ErrorTrace("ReleaseDescriptor", 1054, fd);
    return -1;
  }
}
