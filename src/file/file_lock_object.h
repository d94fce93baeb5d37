// Internal to the byte-range lock layer (file_lock.h): the bookkeeping of one
// open file. A FileObject holds the regions locked through every descriptor
// of the file, the threads waiting for a region, and the parked descriptors
// of each access mode; its kind decides how a region is taken from and given
// back to the kernel. Every member is used under the object's (recursive)
// mutex.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "file/file_lock_trace.h"

namespace LinuxEx {

inline constexpr int LOCK_NONE = 0;
inline constexpr int LOCK_SHARED = 1;
inline constexpr int LOCK_EXCLUSIVE = 2;
inline constexpr std::int64_t kMaxOffset = INT64_MAX;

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

class FileObject {
 public:
  FileObject();
  FileObject(const FileObject&) = delete;
  FileObject& operator=(const FileObject&) = delete;
  // Closes the parked descriptors; no descriptor may refer to it any more.
  virtual ~FileObject();

  // The kernel lock call: 0, or -1 with errno.
  virtual int SysLockOp(int fd, std::int64_t start, std::int64_t len, int type, bool wait);
  // The kernel side of releasing a region.
  virtual void DoUnlockRegion(int fd, std::int64_t start, std::int64_t len) = 0;

  // Regions overlapping [start, start + len), in table order.
  std::vector<std::map<FileRegion, RegionState>::iterator> GetRange(std::int64_t start, std::int64_t len);
  // Whether no region held now keeps `reg` from being locked as `type`.
  bool CanLock(const FileRegion& reg, int type);
  // Enters the region, or counts one more shared lock of it.
  void AddRegion(const FileRegion& region, int type);
  // Erases the region and grants the first waiter that can lock now.
  void RemoveRegion(const FileRegion& region);
  // Closes every parked descriptor.
  void CloseFds();

  pthread_mutex_t mutex;
  // Parked descriptors by access mode (AccessIndex).
  std::deque<int> Parked[3];
  std::map<FileRegion, RegionState> Regions;
  std::deque<LockWaiter> Waiters;
  // Registered descriptors of the file.
  std::uint64_t RefCount = 0;
};

// A new file object of the kind ChooseFileObjectKind gives.
FileObject* MakeFileObject(const char* path, long fsType);

// Takes a region for `fd`: in the table first, then from the kernel, unless
// the same shared region is held already. With `wait`, sleeps until the
// table grants it and calls the kernel without the object's mutex. 0, or -1
// with errno.
int LockRegion(FileObject* file, int fd, std::int64_t start, std::int64_t len, int type, bool wait);

// Gives back a region that `fd` holds with exactly this start and length; the
// kernel side only with its last count. 0, or -1 with EINVAL.
int UnlockRegion(FileObject* file, int fd, std::int64_t start, std::int64_t len);

}  // namespace LinuxEx
