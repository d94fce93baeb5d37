/*
 * Turns file operations into system calls on one descriptor. Read and Write loop over partial
 * transfers and report the bytes moved through an out parameter, so a short count without an error
 * is a normal result. Range locks and the final close both go through the lock layer instead of
 * plain fcntl and close. Errors are built directly after the failing call, because errno supplies
 * the reason and a further call could overwrite it. Control requests are told apart by the code at
 * the start of the record, and unknown ones go to the base class.
 */
#include "file/posix_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "file/file_error.h"
#include "file/file_lock.h"

Common::Error DoLockFileHandle(bool lock, int fd, bool exclusive, bool wait, std::int64_t offset, std::int64_t length) {
  struct flock description {};
  // Release wins over the other flag: with lock false, exclusive has no effect.
  description.l_type = static_cast<short>(!lock ? F_UNLCK : exclusive ? F_WRLCK : F_RDLCK);
  description.l_whence = SEEK_SET;
  description.l_start = offset;
  description.l_len = length;
  // F_SETLKW sleeps until the range is free, F_SETLK fails at once on a conflict.
  if (LinuxExRangeLock(fd, wait ? F_SETLKW : F_SETLK, &description) != 0) {
    return MakeFileError(FileErrors::kLockFailed, nullptr, nullptr, ERROR_LOCATION_AT("DoLockFileHandle", 159));
  }
  return Common::Error();
}

posix_file::~posix_file() { LinuxExClose(fd_); }

void posix_file::Read(void* buffer, std::size_t size, std::size_t& got) {
  got = 0;
  if (HasError()) return;
  auto* out = static_cast<unsigned char*>(buffer);
  // One read may deliver less than asked, so the loop runs until the buffer is full or the file
  // ends. Asking for 100 bytes at offset 100 of a 140-byte file gives 40, then 0, and returns with
  // got at 40 and no error.
  while (size > 0) {
    const ssize_t n = ::read(fd_, out, size);
    // A signal that interrupts the call (EINTR) is not retried but reported as a read error; bytes
    // from earlier rounds stay counted in got.
    if (n < 0) {
      SetLastError(MakeFileError(FileErrors::kReadError, nullptr, nullptr, ERROR_LOCATION_AT("Read", 288)));
      return;
    }
    if (n == 0) return;
    got += static_cast<std::size_t>(n);
    out += n;
    size -= static_cast<std::size_t>(n);
  }
}

void posix_file::Write(const void* data, std::size_t size, std::size_t& written) {
  written = 0;
  if (HasError()) return;
  auto* in = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd_, in, size);
    if (n == 0) return;
    if (n < 0) {
      // A full disk or the file-size limit ends the write short, without an
      // error; the exact Write turns that into "the disk is full".
      if (errno == EFBIG || errno == ENOSPC) return;
      SetLastError(MakeFileError(FileErrors::kWriteError, nullptr, nullptr, ERROR_LOCATION_AT("Write", 319)));
      return;
    }
    written += static_cast<std::size_t>(n);
    in += n;
    size -= static_cast<std::size_t>(n);
  }
}

void posix_file::Flush() {
  if (HasError()) return;
  if (::fsync(fd_) != 0) {
    SetLastError(MakeFileError(FileErrors::kWriteError, nullptr, nullptr, ERROR_LOCATION_AT("Flush", 338)));
  }
}

void posix_file::Truncate(std::int64_t size) {
  if (HasError()) return;
  // The file position does not move: after a cut it may lie beyond the end, and a grown part reads
  // as zeros.
  if (::ftruncate(fd_, size) != 0) {
    SetLastError(MakeFileError(FileErrors::kWriteError, nullptr, nullptr, ERROR_LOCATION_AT("Truncate", 387)));
  }
}

std::int64_t posix_file::Seek(std::int64_t offset, int whence) {
  const off_t position = ::lseek(fd_, offset, whence);
  if (position == -1) {
    SetLastError(MakeFileError(FileErrors::kSeekError, nullptr, nullptr, ERROR_LOCATION_AT("Seek", 346)));
    // 0 is also a valid position, so callers tell a failure by HasError, not by the result.
    return 0;
  }
  return position;
}

std::int64_t posix_file::SeekEnd(std::int64_t offset) {
  const std::int64_t result = Seek(offset, SEEK_END);
  // Only EBADF leads to the fallback below; success and other failures are returned as they are.
  if (!HasError() || errno != EBADF) return result;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    SetLastError(MakeFileError(FileErrors::kSeekError, nullptr, nullptr, ERROR_LOCATION_AT("SeekEnd", 378)));
    return 0;
  }
  // The failed first seek left an error behind. It has to go before the second one, or a
  // successful fallback would still look like a failure.
  ResetLastError();
  // With a size of 140 and an offset of -40 this seeks to 100 from the start.
  return Seek(WrapAdd(st.st_size, offset), SEEK_SET);
}

void posix_file::LockShared(std::int64_t offset, std::int64_t length, bool wait) {
  if (HasError() || !noLock_) return;
  // A success stores an empty error, which leaves HasError false; the check above ensures that no
  // earlier error is overwritten by it.
  SetLastError(DoLockFileHandle(true, fd_, false, wait, offset, length));
}

void posix_file::LockExclusive(std::int64_t offset, std::int64_t length, bool wait) {
  if (HasError() || !noLock_) return;
  SetLastError(DoLockFileHandle(true, fd_, true, wait, offset, length));
}

void posix_file::Unlock(std::int64_t offset, std::int64_t length) {
  if (HasError() || !noLock_) return;
  SetLastError(DoLockFileHandle(false, fd_, false, false, offset, length));
}

namespace {

// An error with code and no text, the errno of the failed call as reason.
Common::Error PlainPosixError(std::uint32_t code, Common::ErrorLocation location) {
  // Saved first, since building the error object may itself change errno.
  const int error = errno;
  Common::Error result(code, location);
  result.AddPosixError(error);
  return result;
}

}  // namespace

// The request must point to a record of the type that belongs to its code; only the leading eight
// bytes are examined before the cast, so the size cannot be checked here.
void posix_file::IOCTL(void* request) {
  if (HasError()) return;
  if (!request) {
    file_object::IOCTL(request);
    return;
  }
  std::uint64_t code;
  std::memcpy(&code, request, sizeof(code));
  if (code == MakeIoctlCode("GSEC")) {
    auto* record = static_cast<FileSectorRequest*>(request);
    int blockSize = 0;
    // A block size below 512 would make perBlock 0 and the divisions below fail.
    if (::ioctl(fd_, FIGETBSZ, &blockSize) != 0 || blockSize < 512) {
      SetLastError(MakeFileError(FileErrors::kNotSupported, nullptr, nullptr, ERROR_LOCATION_AT("IOCTL", 475)));
      return;
    }
    const std::uint32_t perBlock = static_cast<std::uint32_t>(blockSize) / 512;
    // With 4096-byte blocks perBlock is 8. Position 5000 lies in sector 9, thus in block 1 with
    // rest 1. If that block maps to 100 on disk, the sector is 100 * 8 + 1 = 801 and 7 sectors are
    // left, the current one included.
    const std::uint64_t sector = static_cast<std::uint64_t>(::lseek(fd_, 0, SEEK_CUR)) / 512;
    int block = static_cast<int>(sector / perBlock);
    const std::uint32_t rest = static_cast<std::uint32_t>(sector % perBlock);
    // FIBMAP replaces the file's block number with the one on disk, 0 for a hole. It needs
    // privilege and file system support, so refusal is common.
    if (::ioctl(fd_, FIBMAP, &block) != 0) {
      SetLastError(MakeFileError(FileErrors::kNotSupported, nullptr, nullptr, ERROR_LOCATION_AT("IOCTL", 495)));
      return;
    }
    record->sector = block != 0 ? static_cast<std::uint32_t>(static_cast<std::uint32_t>(block) * perBlock + rest)
                                : ~std::uint64_t{0};
    record->sectorsLeft = perBlock - rest;
    record->reserved = 0;
  } else if (code == MakeIoctlCode("UIOC")) {
    auto* record = static_cast<FileIoctlRequest*>(request);
    // A failing ioctl is reported in the record only; no error is held, and later operations still
    // run.
    record->result = ::ioctl(fd_, static_cast<unsigned long>(record->request), record->argument);
    if (record->result != 0) record->error = errno;
  } else if (code == MakeIoctlCode("SAMI")) {
    // F_SETFL replaces the whole set of status flags, so the current ones are read and kept. From
    // then on each write goes to the end, whatever the position.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags == -1 || ::fcntl(fd_, F_SETFL, flags | O_APPEND) == -1) {
      SetLastError(PlainPosixError(FileErrors::kWriteError, ERROR_LOCATION_AT("IOCTL", 434)));
    }
  } else if (code == MakeIoctlCode("GUFL")) {
    auto* record = static_cast<FileFlagsRequest*>(request);
    int flags = 0;
    if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) {
      SetLastError(PlainPosixError(FileErrors::kWriteError, ERROR_LOCATION_AT("IOCTL", 452)));
      return;
    }
    record->flags = static_cast<std::uint32_t>(flags);
  } else if (code == MakeIoctlCode("SUFL")) {
    auto* record = static_cast<FileFlagsRequest*>(request);
    int flags = static_cast<int>(record->flags);
    // This sets the complete flag word: to change one flag, read the word with GUFL first and send
    // it back modified.
    if (::ioctl(fd_, FS_IOC_SETFLAGS, &flags) != 0) {
      SetLastError(PlainPosixError(FileErrors::kWriteError, ERROR_LOCATION_AT("IOCTL", 462)));
    }
  } else if (code == MakeIoctlCode("SFTM")) {
    auto* record = static_cast<FileSetTimesRequest*>(request);
    struct timeval times[2];
    // futimes expects the access time first, then the modification time. 1999 ms becomes 1 s and
    // 999000 microseconds.
    times[0].tv_sec = record->accessTime / 1000;
    times[0].tv_usec = (record->accessTime % 1000) * 1000;
    times[1].tv_sec = record->modificationTime / 1000;
    times[1].tv_usec = (record->modificationTime % 1000) * 1000;
    if (::futimes(fd_, times) != 0) {
      SetLastError(MakeFileError(FileErrors::kWriteError, nullptr, nullptr, ERROR_LOCATION_AT("IOCTL", 426)));
    }
  } else {
    file_object::IOCTL(request);
  }
}
