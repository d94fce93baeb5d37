// posix_file: the file object over one POSIX descriptor of a regular file.
//
// Made only by posix_dir's Open, which registers the descriptor with the lock
// layer (file_lock.h) and takes the whole-file lock when the no-lock flag is
// 0; the destructor closes the descriptor through the lock layer. Read, write,
// flush, truncate, the byte-range locks and the control requests are sticky;
// positioning always runs (a failed seek returns 0 and replaces the error).
// With the no-lock flag 0 the byte-range operations do nothing.
#pragma once

#include <cstdint>

#include "file/file.h"

// Control requests of posix_file (IOCTL). Each record starts with its code.
struct FileSectorRequest {  // "GSEC": where the current position lies on disk
  std::uint64_t code = MakeIoctlCode("GSEC");
  std::uint64_t sector = 0;       // out: physical sector, all ones in a hole
  std::uint64_t sectorsLeft = 0;  // out: sectors left in the block
  std::uint8_t reserved = 0;      // out: set to 0
};

struct FileIoctlRequest {  // "UIOC": a raw ioctl on the descriptor
  std::uint64_t code = MakeIoctlCode("UIOC");
  std::int64_t request = 0;  // in: ioctl request number
  void* argument = nullptr;  // in
  int result = 0;            // out: the ioctl result
  int error = 0;             // out: errno, written when the result is not 0
};

struct FileAppendRequest {  // "SAMI": switch the descriptor to append mode
  std::uint64_t code = MakeIoctlCode("SAMI");
};

struct FileFlagsRequest {  // "GUFL" reads, "SUFL" sets the inode flags
  explicit FileFlagsRequest(bool set) : code(MakeIoctlCode(set ? "SUFL" : "GUFL")) {}
  std::uint64_t code;
  std::uint32_t flags = 0;
};

struct FileSetTimesRequest {  // "SFTM": times in ms since 1970-01-01 UTC
  std::uint64_t code = MakeIoctlCode("SFTM");
  std::int64_t modificationTime = 0;
  std::int64_t creationTime = 0;  // not used here
  std::int64_t accessTime = 0;
};

// Locks (lock true) or releases a byte range of a lock-layer descriptor;
// length 0 reaches to the largest offset. Failure: 0x40017 with the lock
// layer's errno as reason.
Common::Error DoLockFileHandle(bool lock, int fd, bool exclusive, bool wait, std::int64_t offset, std::int64_t length);

class posix_file : public rio_file {
 public:
  // Takes ownership of a descriptor handed out by GetDescriptor.
  posix_file(int fd, int noLock) : fd_(fd), noLock_(static_cast<unsigned char>(noLock ? 1 : 0)) {}
  ~posix_file() override;

  using i_file::Read;
  using o_file::Write;
  void Read(void* buffer, std::size_t size, std::size_t& got) override;
  void LockShared(std::int64_t offset, std::int64_t length, bool wait) override;
  void Write(const void* data, std::size_t size, std::size_t& written) override;
  void Flush() override;
  std::int64_t SeekSet(std::int64_t offset) override { return Seek(offset, SEEK_SET); }
  std::int64_t SeekCur(std::int64_t offset) override { return Seek(offset, SEEK_CUR); }
  std::int64_t SeekEnd(std::int64_t offset) override;
  void Truncate(std::int64_t size) override;
  void LockExclusive(std::int64_t offset, std::int64_t length, bool wait) override;
  void Unlock(std::int64_t offset, std::int64_t length) override;
  void IOCTL(void* request) override;

  int Descriptor() const { return fd_; }

 private:
  std::int64_t Seek(std::int64_t offset, int whence);

  int fd_;
  unsigned char noLock_;
};
