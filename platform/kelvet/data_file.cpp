/*
 * Reads and writes one file at explicit offsets, repeating short transfers until the whole range
 * is done and turning errno values into thrown statuses. A writer has its descriptor from
 * construction, while a reader gets one at its first Read, Size or Identity, and both keep it
 * until destruction. Write marks the file dirty and Sync clears the mark once the data is on disk,
 * so Sync has to follow the last Write that a commit depends on.
 */
#include "platform/kelvet/data_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/kelvet/db.h"
#include "platform/kelvet/kelvet.h"
#include "platform/kelvet/private_files.h"

namespace Kelvet {

namespace {

[[noreturn]] void FailErrno(int e) {
  Fail(e == ENOSPC || e == EFBIG || e == EDQUOT  ? AR_ERR_NO_SPACE
       : e == EACCES || e == EROFS || e == EPERM ? AR_ERR_READONLY
                                                 : AR_ERR_IO);
}

struct stat StatusOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) FailErrno(errno);
  return st;
}

}  // namespace

// Keeps the kernel reading ahead of a sequential reader, asking again only when less than 8 MiB of
// the requested range is left. With prefetched_ at 16 MiB, a read ending at 9 MiB requests the 9
// MiB from 16 to 25. Short reads return before next_ changes, so they do not break a run.
void SequentialAdvice::Note(int fd, int64_t offset, int64_t amount) {
  constexpr int64_t kAhead = 16 << 20;  // how far ahead of a sequential reader
  constexpr int64_t kMinRun = 4096;     // reads shorter than a page do not count
  if (fd < 0 || amount < kMinRun) return;
  if (offset == next_) {
    int64_t end = offset + amount;
    if (end + kAhead / 2 > prefetched_) {
      int64_t from = std::max(prefetched_, end);
      ::posix_fadvise(fd, from, end + kAhead - from, POSIX_FADV_WILLNEED);
      prefetched_ = end + kAhead;
    }
  }
  next_ = offset + amount;
}

DataFile::DataFile(std::string path, bool writable) : path_(std::move(path)) {
  if (!writable) return;
  fd_ = OpenPrivateFile(path_, O_RDWR | O_CREAT);
  if (fd_ < 0) FailErrno(errno);
}

DataFile::~DataFile() {
  if (fd_ >= 0) ::close(fd_);
}

void DataFile::OpenForReading() {
  if (fd_ >= 0) return;
  fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    if (errno == ENOENT) Fail(AR_ERR_CORRUPT);  // chunks refer to a file that is gone
    FailErrno(errno);
  }
  ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

void DataFile::Write(uint64_t offset, std::string_view bytes) {
  if (fd_ < 0) Fail(AR_ERR_READONLY);
  // Set before the first pwrite, so a write that fails halfway still counts as unsynced.
  dirty_ = true;
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::pwrite(fd_, p, left, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      FailErrno(errno);
    }
    // No progress without an error is taken as a full disk; retrying could loop forever.
    if (n == 0) Fail(AR_ERR_NO_SPACE);
    p += n;
    left -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  // Large writes are sent to the disk at once (without waiting), so that the
  // disk works while the next chunks are prepared and the sync before the
  // commit finds little left to do.
  constexpr size_t kStartWriteback = 256 << 10;
  // The loop has moved offset to the end of the write, so the size is subtracted to find its
  // start. The result is ignored because this only starts the work early; durability comes from
  // Sync.
  if (bytes.size() >= kStartWriteback)
    (void)::sync_file_range(fd_, static_cast<off_t>(offset - bytes.size()), static_cast<off_t>(bytes.size()),
                            SYNC_FILE_RANGE_WRITE);
}

void DataFile::Read(uint64_t offset, char* dest, uint64_t n) {
  OpenForReading();
  advice_.Note(fd_, static_cast<int64_t>(offset), static_cast<int64_t>(n));
  while (n > 0) {
    ssize_t got = ::pread(fd_, dest, n, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      FailErrno(errno);
    }
    // End of file before n bytes arrived. dest may already be partly filled when this throws.
    if (got == 0) Fail(AR_ERR_CORRUPT);
    dest += got;
    n -= static_cast<uint64_t>(got);
    offset += static_cast<uint64_t>(got);
  }
}

void DataFile::Sync() {
  if (!dirty_) return;
  // A failed sync throws with dirty_ still set, so Unsynced keeps reporting the writes.
  if (::fdatasync(fd_) != 0) FailErrno(errno);
  dirty_ = false;
}

void DataFile::Release(uint64_t offset, uint64_t length) {
  // Without a descriptor there is nothing to release, and fallocate rejects a zero length.
  if (fd_ < 0 || length == 0) return;
  // Failures (a file system without hole punching) only cost space.
  (void)::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                    static_cast<off_t>(length));
}

void DataFile::Truncate(uint64_t size) {
  if (fd_ < 0) Fail(AR_ERR_READONLY);
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) FailErrno(errno);
}

uint64_t DataFile::Size() {
  // For a reader this may be the first open, so a missing file throws AR_ERR_CORRUPT instead of
  // giving size 0.
  OpenForReading();
  return static_cast<uint64_t>(StatusOf(fd_).st_size);
}

std::pair<uint64_t, uint64_t> DataFile::Identity() {
  OpenForReading();
  const struct stat st = StatusOf(fd_);
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace Kelvet
