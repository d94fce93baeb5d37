// The data file of an archive ("<archive>-data"): sealed chunk bodies live
// there, the database holds their (offset, length). The file is written with
// large positioned writes and made durable with Sync before the database
// transaction that refers to the new bytes commits. Failures are thrown as
// Kelvet::Failure (AR_ERR_NO_SPACE for a full disk, AR_ERR_CORRUPT for a
// reference past the end of the file).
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
  // then stay allocated until the range is used again.
  void Release(uint64_t offset, uint64_t length);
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
