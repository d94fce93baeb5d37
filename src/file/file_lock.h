// The byte-range lock layer: every descriptor of a regular file that the file
// library uses is opened, locked and closed here.
//
// Descriptors get the locking behaviour of a Windows file handle on top of
// Linux record locks: a lock belongs to the descriptor that took it; shared
// locks may overlap, an exclusive lock overlaps no other lock (also none of
// the same descriptor); locks are never merged or split, a release names the
// exact start and length of an earlier lock; threads of the process contend
// as processes do; closing a descriptor releases its own locks only.
//
// The layer keeps a table of the regions locked through each descriptor of
// every open file and arbitrates between them itself; the kernel lock is
// taken so that other processes see it. A descriptor closed while other
// regions of its file are still locked is parked (kept open, since closing it
// would drop the process's kernel locks) and handed out again by a later open
// of the file with the same access mode; parked descriptors are closed when no
// region of the file is locked any more.
//
// LX_SUPP_LOG traces the layer on stderr: a value starting with 'F' or 'f'
// writes call, error and lock-structure lines; any other non-empty value the
// error lines only.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

// Opens `path` as open(2) does and registers the descriptor, or hands out a
// parked descriptor of the same file and access mode (rewound to offset 0)
// when `flags` hold neither O_CREAT nor O_EXCL. -1 with errno on failure. The
// descriptor must be given to LinuxExClose, never closed directly. A file on
// CIFS must be named by an absolute path.
int GetDescriptor(const char* path, int flags, mode_t mode);

// Locks or releases a range of a descriptor from GetDescriptor. `cmd` is
// F_SETLK (fail at once with EAGAIN on a conflict) or F_SETLKW (wait);
// `lock->l_type` F_RDLCK asks for a shared lock, F_WRLCK for an exclusive one,
// anything else releases exactly the lock with this start and length.
// `l_whence` must be SEEK_SET; `l_len` 0 means up to the largest offset.
// 0, or -1 with errno: EFAULT, EOPNOTSUPP, EINVAL, EBADF, EAGAIN, ENOMEM or
// the kernel's error.
int LinuxExRangeLock(int fd, int cmd, struct flock* lock);

// Releases the descriptor's locks, then closes or parks it. 0, or -1 with
// errno (EBADF for a descriptor that GetDescriptor did not hand out).
int LinuxExClose(int fd);

// Internals shown for tests.
namespace LinuxEx {

enum class FileObjectKind { kPosix, kWindows, kWindowsNoRanges };

inline constexpr long kCifsFileSystemType = 0xFF534D42;

// The kind of lock bookkeeping for a file first opened by `path` on a file
// system of type `fsType`.
FileObjectKind ChooseFileObjectKind(const char* path, long fsType);

// The trace level a value of LX_SUPP_LOG gives: 0 none, 1 errors, 2 full.
int TraceLevelFromText(const char* value);

// Makes GetDescriptor treat every newly seen file as lying on a file system
// of this type; 0 goes back to asking the kernel.
void SetFileSystemTypeForTesting(long fsType);

}  // namespace LinuxEx
