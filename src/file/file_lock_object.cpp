/*
 * Decides between the descriptors of one file which byte ranges may be locked, and passes the
 * result on to the kernel. LockRegion enters a region in the table before it asks the kernel and
 * takes it out again if the kernel refuses; UnlockRegion goes the opposite way, kernel first and
 * table second. RemoveRegion links the two sides: it enters the region of a waiting thread on that
 * thread's behalf and then wakes it. Three classes differ only in the kernel calls, using fcntl
 * record locks or whole-file flock. The file's mutex covers all table work, but is released while
 * a waiting request sleeps in the kernel.
 */
#include "file/file_lock_object.h"

#include <sys/file.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/safe_close.h"
#include "file/file_lock.h"
#include "file/file_lock_mutex.h"

namespace LinuxEx {
namespace {

const char* LockTypeName(int type) {
  switch (type) {
    case LOCK_NONE: return "LOCK_NONE";
    case LOCK_SHARED: return "LOCK_SHARED";
    case LOCK_EXCLUSIVE: return "LOCK_EXCLUSIVE";
    default: return "Unknown";
  }
}

// Any file system but CIFS: the kernel lock belongs to the process, so a
// release unlocks only the bytes that no other region still covers.
class PosixFileObject : public FileObject {
 public:
  void DoUnlockRegion(int fd, std::int64_t start, std::int64_t len) override {
    CallTrace("DoUnlockRegion", fd);
    // The range from restStart to restEnd is what may still be unlocked. Each overlapping region
    // cuts its bytes out; releasing [0, 100) while [20, 30) is held leaves the pieces [0, 20) and
    // [30, 100).
    std::int64_t restStart = start;
    std::int64_t restEnd = start + len;
    std::vector<std::pair<std::int64_t, std::int64_t>> pieces;
    const FileRegion self(start, len, fd);
    for (auto i : GetRange(start, len)) {
      // Skips the region being released. UnlockRegion removes it from the table only afterwards,
      // and counting it would leave nothing to unlock.
      if (!(i->first < self) && !(self < i->first)) continue;
      LX_CHECK(i->first.Overlaps(FileRegion(start, len)), 695);
      LX_CHECK(i->second.Type == LOCK_SHARED, 696);
      LX_CHECK(i->second.LockCount >= 1, 697);
      const std::int64_t oStart = i->first.Start;
      const std::int64_t oEnd = i->first.End();
      // Earlier cuts may have moved the rest past this region.
      if (restStart >= restEnd || !(oStart < restEnd && restStart < oEnd)) continue;
      if (oStart > restStart && oEnd < restEnd) {
        // The part before the region is final: GetRange returns ascending starts, so no later
        // region can begin inside it.
        pieces.emplace_back(restStart, oStart);
        restStart = oEnd;
      } else if (oStart > restStart) {
        // The region reaches the end of the rest: [0, 100) against [60, 120) leaves [0, 60).
        restEnd = oStart;
      } else if (oEnd < restEnd) {
        // The region covers the beginning: [0, 100) against [0, 30) leaves [30, 100).
        restStart = oEnd;
      } else {
        // The region covers the whole rest, so nothing more is unlocked.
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
    // flock knows no ranges. Start 0 with kMaxOffset is what LinuxExRangeLock makes of a
    // whole-file request. Releases come here too, through the inherited DoUnlockRegion.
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

}  // namespace

// The mutex is recursive because LinuxExClose holds it while calling UnlockRegion, which locks it
// again.
FileObject::FileObject() {
  pthread_mutexattr_t attributes;
  ::pthread_mutexattr_init(&attributes);
  ::pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  ::pthread_mutex_init(&mutex, &attributes);
  ::pthread_mutexattr_destroy(&attributes);
}

FileObject::~FileObject() {
  LX_CHECK(RefCount == 0, 422);
  CloseFds();
  ::pthread_mutex_destroy(&mutex);
}

int FileObject::SysLockOp(int fd, std::int64_t start, std::int64_t len, int type, bool wait) {
  CallTrace("SysLockOp", fd);
  struct flock lock {};
  lock.l_type = type == LOCK_NONE ? F_UNLCK : type == LOCK_SHARED ? F_RDLCK : F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  // To fcntl, length 0 means up to the end of the file however far it grows, so a whole-file
  // region is passed in that form.
  lock.l_len = (start == 0 && len == kMaxOffset) ? 0 : len;
  StructureTrace("DumpFlockStruct", "calling fcntl for ", fd, lock, false);
  const int result = ::fcntl(fd, wait ? F_SETLKW : F_SETLK, &lock);
  if (result != 0 && TraceLevel() >= 2) {
    // F_GETLK overwrites `lock` with the conflicting lock and may change errno, which callers read
    // after a failure.
    const int saved = errno;
    if (::fcntl(fd, F_GETLK, &lock) == 0) StructureTrace("DumpFlockStructPid", "Lock err, busy lock ", fd, lock, true);
    errno = saved;
  }
  return result;
}

std::vector<std::map<FileRegion, RegionState>::iterator> FileObject::GetRange(std::int64_t start, std::int64_t len) {
  std::vector<std::map<FileRegion, RegionState>::iterator> found;
  const FileRegion probe(start, len);
  // Starts at the first region because an early, wide one can reach far ahead: [0, 100) overlaps
  // [50, 60) even if [10, 20) lies between them in the table. It stops at the first start beyond
  // the range.
  for (auto it = Regions.begin(); it != Regions.end() && it->first.Start < probe.End(); ++it) {
    if (it->first.Overlaps(probe)) found.push_back(it);
  }
  return found;
}

bool FileObject::CanLock(const FileRegion& reg, int type) {
  LX_CHECK(reg.Start >= 0, 625);
  LX_CHECK(reg.Len > 0, 626);
  LX_CHECK(reg.OwnerFd >= 0, 627);
  LX_CHECK(type != LOCK_NONE, 628);
  for (auto it : GetRange(reg.Start, reg.Len)) {
    LX_CHECK(it->first.Start >= 0, 634);
    LX_CHECK(it->first.Len > 0, 635);
    LX_CHECK(it->first.OwnerFd > -1, 636);
    LX_CHECK(it->second.Type != LOCK_NONE, 637);
    // Only shared with shared passes. The owner is not looked at, so a descriptor cannot upgrade
    // its own shared lock.
    if (type == LOCK_EXCLUSIVE || it->second.Type != LOCK_SHARED) return false;
  }
  return true;
}

void FileObject::AddRegion(const FileRegion& region, int type) {
  // A new entry starts as LOCK_NONE with count 0. An entry found here must be shared, since
  // CanLock refuses everything that overlaps an exclusive one.
  RegionState& st = Regions[region];
  if (st.Type != LOCK_NONE) {
    LX_CHECK(st.Type == LOCK_SHARED && type == LOCK_SHARED, 656);
  } else {
    LX_CHECK(st.LockCount == 0, 651);
    st.Type = type;
  }
  ++st.LockCount;
}

void FileObject::RemoveRegion(const FileRegion& region) {
  auto it = Regions.find(region);
  LX_CHECK(it != Regions.end(), 664);
  if (it == Regions.end()) return;
  LX_CHECK(it->second.Type != LOCK_NONE, 665);
  LX_CHECK(it->second.LockCount == 1, 666);
  Regions.erase(it);
  for (auto waiter = Waiters.begin(); waiter != Waiters.end(); ++waiter) {
    if (!CanLock(waiter->Region, waiter->Type)) continue;
    // Entered before the thread wakes, so no other request can take the range in between. One
    // removal grants at most one waiter: the earliest in the queue that fits, which need not be
    // the first.
    AddRegion(waiter->Region, waiter->Type);
    *waiter->Granted = true;
    ::pthread_cond_signal(waiter->Condition);
    // The entry points to variables on the waiter's stack. They stay valid here because that
    // thread cannot return before it gets the mutex back.
    Waiters.erase(waiter);
    break;
  }
}

void FileObject::CloseFds() {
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

FileObjectKind ChooseFileObjectKind(const char* path, long fsType) {
  if (fsType != kCifsFileSystemType) return FileObjectKind::kPosix;
  LX_CHECK(path[0] == '/', 822);
  static constexpr char kMountFolder[] = "/tmp/.mnt_net_";
  const std::size_t length = std::strlen(path);
  // The prefix has 14 characters and exactly six more must follow, so the folder name ends at
  // index 20. The length test keeps that index within the string or on its terminator.
  if (length >= 20 && std::strncmp(path, kMountFolder, 14) == 0 && (path[20] == '/' || path[20] == 0)) {
    return FileObjectKind::kWindows;
  }
  return FileObjectKind::kWindowsNoRanges;
}

FileObject* MakeFileObject(const char* path, long fsType) {
  switch (ChooseFileObjectKind(path, fsType)) {
    case FileObjectKind::kWindows: return new WindowsFileObject;
    case FileObjectKind::kWindowsNoRanges: return new WindowsFileObjectNoRanges;
    default: return new PosixFileObject;
  }
}

// The table has to decide first, because record locks do not conflict within one process. Only a
// region that gets past it is asked of the kernel.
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
  // A count of 2 or more means this descriptor already took the same shared range, so the kernel
  // is not asked again.
  if (curr != file->Regions.end() && curr->second.LockCount >= 2) return 0;
  if (wait) {
    // Another process may hold the range for long. The entry in the table keeps the place while
    // other threads go on using the file.
    guard.Unlock();
    if (file->SysLockOp(fd, start, len, type, true) == 0) return 0;
    const int saved = errno;
    guard.Lock();
    // Undoing the entry also gives a waiter its chance. errno is saved around it, because the
    // steps in between may change it.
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
    // The kernel side comes first: RemoveRegion may grant these bytes to a waiter, whose own
    // kernel lock a later unlock could drop.
    file->DoUnlockRegion(fd, start, len);
    file->RemoveRegion(region);
  }
  return 0;
}

}  // namespace LinuxEx
