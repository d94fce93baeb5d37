// The methods of a file that SQLite opens through the engine's VFS but that
// no other connection or process ever sees (a memory file, a journal probe
// served by a kept descriptor): there is nothing to lock or sync, no file
// control is known and the device has no special properties. Only closing,
// reading, writing, truncating and the size are the file's own.
#pragma once

#include <sqlite3.h>

namespace Kelvet {

namespace UnsharedFile {

inline int Sync(sqlite3_file*, int) { return SQLITE_OK; }
inline int Lock(sqlite3_file*, int) { return SQLITE_OK; }
inline int CheckReserved(sqlite3_file*, int* reserved) {
  *reserved = 0;
  return SQLITE_OK;
}
inline int FileControl(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
inline int SectorSize(sqlite3_file*) { return 4096; }
inline int Characteristics(sqlite3_file*) { return 0; }

}  // namespace UnsharedFile

// Version-1 methods of such a file, with its own five.
constexpr sqlite3_io_methods UnsharedFileMethods(int (*close)(sqlite3_file*),
                                                 int (*read)(sqlite3_file*, void*, int, sqlite3_int64),
                                                 int (*write)(sqlite3_file*, const void*, int, sqlite3_int64),
                                                 int (*truncate)(sqlite3_file*, sqlite3_int64),
                                                 int (*fileSize)(sqlite3_file*, sqlite3_int64*)) {
  return sqlite3_io_methods{
      .iVersion = 1,
      .xClose = close,
      .xRead = read,
      .xWrite = write,
      .xTruncate = truncate,
      .xSync = UnsharedFile::Sync,
      .xFileSize = fileSize,
      .xLock = UnsharedFile::Lock,
      .xUnlock = UnsharedFile::Lock,
      .xCheckReservedLock = UnsharedFile::CheckReserved,
      .xFileControl = UnsharedFile::FileControl,
      .xSectorSize = UnsharedFile::SectorSize,
      .xDeviceCharacteristics = UnsharedFile::Characteristics,
      .xShmMap = nullptr,
      .xShmLock = nullptr,
      .xShmBarrier = nullptr,
      .xShmUnmap = nullptr,
      .xFetch = nullptr,
      .xUnfetch = nullptr,
  };
}

}  // namespace Kelvet
