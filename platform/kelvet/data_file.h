// The data file of an archive ("<archive>-data"): sealed chunk bodies live
// there, the database holds their (offset, length). The file is written with
// large positioned writes and made durable with Sync before the database
// transaction that refers to the new bytes commits. Failures are thrown as
// Kelvet::Failure (AR_ERR_NO_SPACE for a full disk, AR_ERR_CORRUPT for a
// reference past the end of the file).
//
// Pins: a reader that hands bytes of the file on to be sent from the file
// itself (remote_archive_stream_pin) opens the file anew (OpenAnew) and takes
// a read lock of that open file description (an OFD lock, fcntl(2)) over each
// range it hands on, inside the read transaction in which the ranges hold the
// chunks. The commit that frees those chunks comes after that transaction, so
// before a writer writes into a free range or gives its blocks back (which is
// done only once the range is ready, that is after that commit) it sees the
// lock (Pinned) and leaves the range alone. Writers of every process see the
// locks, and they go only when the pin's descriptor is closed (not with
// another descriptor of the file, as process-associated record locks would).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/kelvet/readahead.h"

namespace Kelvet {

class DataFile {
 public:
  // writable: opened (and created) at once; read-only: opened on first read, so
  // that a reader also sees a file a writer creates later.
  DataFile(std::string path, bool writable);
  ~DataFile();
  DataFile(const DataFile&) = delete;
  DataFile& operator=(const DataFile&) = delete;

  static std::string PathOf(const std::string& archivePath) { return archivePath + "-data"; }

  void Write(uint64_t offset, std::string_view bytes);
  // Reads exactly n bytes; bytes the file does not have are a corrupt archive.
  void Read(uint64_t offset, char* dest, uint64_t n);
  // Makes every write so far durable (nothing to do when there was none).
  void Sync();
  // Whether a write is not yet made durable by Sync.
  bool Unsynced() const { return dirty_; }
  // Gives the blocks of a range back to the file system; the file keeps its
  // size and the range reads as zeros. Not every file system can: the bytes
  // then stay allocated until the range is used again. A range with bytes a
  // reader has pinned (Pinned) is left as it is, all of it.
  void Release(uint64_t offset, uint64_t length);
  // Whether a reader has pinned a byte of the range: another open file
  // description of the file holds a read lock over it. False when the file
  // system keeps no such locks (no pin can be taken there either).
  bool Pinned(uint64_t offset, uint64_t length);
  // A new open file description of the file, read-only and close-on-exec,
  // owned by the caller: opened through the descriptor (/proc/self/fd), so
  // that it is the same file even when the path names another one now.
  // -1 when it cannot be opened or is not the same file.
  int OpenAnew();
  // Takes a read lock of the open file description of fd (from OpenAnew) over
  // the range, which stays until that description is closed. False when the
  // file system refuses it.
  static bool Pin(int fd, uint64_t offset, uint64_t length);
  // Cuts the file to size (leftovers of writes no transaction committed).
  void Truncate(uint64_t size);
  uint64_t Size();
  // The file's device and inode numbers, which name it while it is open.
  std::pair<uint64_t, uint64_t> Identity();

 private:
  void OpenForReading();

  std::string path_;
  int fd_ = -1;
  bool dirty_ = false;
  SequentialAdvice advice_;
};

}  // namespace Kelvet
