// The descriptor side of the byte-range lock layer: the process-wide tables
// and the three calls of file_lock.h over them. The bookkeeping of one file is
// in file_lock_object.cpp, the trace lines in file_lock_trace.cpp.
#include "file/file_lock.h"

#include <pthread.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <new>

#include "common/safe_close.h"
#include "file/file_lock_mutex.h"
#include "file/file_lock_object.h"
#include "file/file_lock_trace.h"

namespace LinuxEx {
namespace {

// Zero means no override. It is atomic because the setter stores it without taking g_tableMutex.
std::atomic<long> g_fsTypeOverride{0};

// Gives 0 for O_RDONLY, 1 for O_WRONLY and 2 for O_RDWR, the index into FileObject::Parked. Other
// flags do not matter: O_RDWR | O_CREAT is still 2.
int AccessIndex(int flags) { return (flags & O_RDWR) ? 2 : (flags & O_WRONLY); }

// The process-wide tables: the file object of every open file, by its file
// system, device and inode, and the file and access mode of every registered
// descriptor. Both are used under g_tableMutex.

struct FileKey {
  // Stays all zero when the file system could not be queried; device and inode then tell the files
  // apart.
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
  // Can be stored because std::map iterators survive inserting and erasing other elements. It must
  // not outlive its FileTable entry, so LinuxExClose erases that entry only when RefCount reaches
  // 0.
  std::map<FileKey, FileObject*>::iterator File;
};

// Lock order: this mutex first, then the mutex of a file object. Taking them the other way round
// could deadlock with GetDescriptor or LinuxExClose.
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

// Finds the file object under the table mutex and hands the range to LockRegion or UnlockRegion. A
// descriptor that is not registered gives EBADF, even if it is open in the process.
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
    // A waiting request must not sleep with the table locked: the thread that holds the
    // conflicting region needs this mutex to release it. Releases and F_SETLK requests do not wait
    // for a region and keep it.
    table.Unlock();
    return LockRegion(file, fd, start, len, type, true);
  }
  return type != LOCK_NONE ? LockRegion(file, fd, start, len, type, false) : UnlockRegion(file, fd, start, len);
}

}  // namespace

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
      // A missing file already fails here, with the errno of stat or lstat.
      if ((noFollow ? ::lstat(path, &st) : ::stat(path, &st)) != 0) return -1;
      if (!(noFollow && S_ISLNK(st.st_mode))) {
        struct statfs fs {};
        const bool haveFs = ::statfs(path, &fs) == 0;
        const FileKey key = MakeKey(st, haveFs ? &fs : nullptr);
        // Locked by hand instead of with a MutexGuard, because the lock outlives this block when a
        // parked descriptor is found.
        LockMutex(&g_tableMutex);
        file = FileTable().find(key);
        if (file != FileTable().end()) {
          LockMutex(&file->second->mutex);
          auto& queue = file->second->Parked[AccessIndex(flags)];
          if (!queue.empty()) {
            fd = queue.front();
            LX_CHECK(fd >= 0, 529);
            // Taken off the queue under both mutexes, so two threads cannot receive the same
            // descriptor.
            queue.pop_front();
            const off_t res = ::lseek(fd, 0, SEEK_SET);
            LX_CHECK(res == 0, 531);
          }
          UnlockMutex(&file->second->mutex);
        }
        // With a parked descriptor the mutex stays locked up to the registration below. Otherwise
        // it is dropped, so that open, which may block, runs without it.
        if (fd < 0) UnlockMutex(&g_tableMutex);
      }
    }
    if (fd < 0) {
      fd = ::open(path, flags, mode);
      if (fd < 0) return -1;
      struct stat st {};
      // The key is built again from the open descriptor, since the path may name another file than
      // it did at the earlier stat.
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
      // Searched again because another thread may have entered the same file while the mutex was
      // free. An existing object keeps the kind it was created with.
      file = FileTable().find(key);
      if (file == FileTable().end()) {
        try {
          std::unique_ptr<FileObject> object(MakeFileObject(path, FileSystemType(haveFs ? &fs : nullptr)));
          file = FileTable().emplace(key, object.get()).first;
          // The unique_ptr owns the object until the table entry exists, so a failing emplace does
          // not leak it.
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
    // Counts registered descriptors only. A parked one left the count in LinuxExClose and is
    // counted again here when it is reused.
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
  // Length 0 would turn into an empty region at this offset.
  if (lock->l_len == 0 && lock->l_start == kMaxOffset) {
    errno = EINVAL;
    ErrorTrace("LinuxExRangeLock", 1091, fd);
    return -1;
  }
  const std::int64_t start = lock->l_start;
  // From start 100, length 0 becomes kMaxOffset - 100. A later release may give either form, since
  // both lead to the same region.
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
        // The search restarts after every release, because UnlockRegion can erase this entry and
        // add one for a granted waiter. A shared region with count 2 takes two passes.
        auto owned = file->Regions.begin();
        while (owned != file->Regions.end() && owned->first.OwnerFd != fd) ++owned;
        if (owned == file->Regions.end()) break;
        // A copy, since the release may erase the table node that `owned` points to.
        const FileRegion region = owned->first;
        const int res = UnlockRegion(file, fd, region.Start, region.Len);
        LX_CHECK(res == 0, 553);
        if (res != 0) break;
      }
      // What is left belongs to other descriptors, including waiters granted by the releases
      // above. Closing `fd` now would drop their kernel record locks too.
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
    // Done after the guard's scope has ended, because the destructor destroys the mutex. The table
    // mutex is still held, so no new lookup can reach the object.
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
