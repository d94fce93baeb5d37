/*
 * Supplies the behaviour that the file interfaces share, mostly built on their virtual primitives.
 * The exact-length Read and Write call the three-argument forms and turn a short count into an
 * error, while Rewind and GetSize are made of seeks. The default control and lock calls refuse,
 * but keep an error that is already held. The in-memory file supplies its own primitive Read.
 */
#include "file/file.h"

#include <algorithm>
#include <cstring>

#include "common/message_catalog.h"

namespace FileErrors {

const Common::UChar* Text(std::uint32_t code) {
  switch (code) {
    case kReadError: return Common::GetMessageText(Common::Msg::FileReadError);
    case kEndOfFile: return Common::GetMessageText(Common::Msg::FileEndReached);
    case kWriteError: return Common::GetMessageText(Common::Msg::FileWriteError);
    case kDiskFull: return Common::GetMessageText(Common::Msg::FileDiskFull);
    case kSeekError: return Common::GetMessageText(Common::Msg::FileSeekError);
    case kOutOfMemory: return Common::GetMessageText(Common::Msg::FileOutOfMemory);
    case kOpenError: return Common::GetMessageText(Common::Msg::FileOpenError);
    case kDeleteError: return Common::GetMessageText(Common::Msg::FileDeleteError);
    case kRenameError: return Common::GetMessageText(Common::Msg::FileRenameError);
    case kCreateError: return Common::GetMessageText(Common::Msg::FileCreateError);
    case kDriveNotReady: return Common::GetMessageText(Common::Msg::FileDriveNotReady);
    case kReadOnly: return Common::GetMessageText(Common::Msg::FileReadOnly);
    case kCorrupted: return Common::GetMessageText(Common::Msg::FileCorrupted);
    case kNotSupported: return Common::GetMessageText(Common::Msg::FileNotSupported);
    case kNotFound: return Common::GetMessageText(Common::Msg::FileDoesNotExist);
    case kAlreadyExists: return Common::GetMessageText(Common::Msg::FileAlreadyExists);
    case kAccessDenied: return Common::GetMessageText(Common::Msg::FileAccessDenied);
    case kLockFailed: return Common::GetMessageText(Common::Msg::FileLockFailed);
    case kCanceled: return Common::GetMessageText(Common::Msg::Canceled);
    case kBackupError: return Common::GetMessageText(Common::Msg::FileBackupError);
    case kSecurityWriteError: return Common::GetMessageText(Common::Msg::FileSecurityWriteError);
    default: return u"";
  }
}

}  // namespace FileErrors

file_object::~file_object() = default;

void file_object::SetFileError(std::uint32_t code, Common::ErrorLocation location) {
  lastError_ = Common::Error(code, FileErrors::Text(code), location);
}

void file_object::IOCTL(void*) {
  if (HasError()) return;
  SetFileError(FileErrors::kNotSupported, ERROR_LOCATION_AT("IOCTL", 28));
}

void i_file::Read(void* buffer, std::size_t size) {
  std::size_t got = 0;
  Read(buffer, size, got);
  // With 4 bytes left, a request for 10 gives got = 4 and stores end of file; those 4 bytes stay
  // in the buffer. An error from the inner Read is not replaced.
  if (!HasError() && got < size) SetFileError(FileErrors::kEndOfFile, ERROR_LOCATION_AT("Read", 27));
}

void o_file::Write(const void* data, std::size_t size) {
  std::size_t written = 0;
  Write(data, size, written);
  if (!HasError() && written < size) SetFileError(FileErrors::kDiskFull, ERROR_LOCATION_AT("Write", 41));
}

void raccess_file::Rewind() { SeekSet(0); }

std::int64_t raccess_file::GetSize() {
  // For a buf_ifile of 10 bytes at position 3 the seeks return 3, 10 and 3, and the result is 10.
  // The position moves in between, so nothing else may use the file meanwhile.
  const std::int64_t position = SeekCur(0);
  const std::int64_t size = SeekEnd(0);
  SeekSet(position);
  return size;
}

void raccess_file::Unlock(std::int64_t, std::int64_t) {
  if (HasError()) return;
  SetFileError(FileErrors::kNotSupported, ERROR_LOCATION_AT("Unlock", 79));
}

void ri_file::LockShared(std::int64_t, std::int64_t, bool) {
  if (HasError()) return;
  SetFileError(FileErrors::kNotSupported, ERROR_LOCATION_AT("LockShared", 94));
}

void ro_file::LockExclusive(std::int64_t, std::int64_t, bool) {
  if (HasError()) return;
  SetFileError(FileErrors::kNotSupported, ERROR_LOCATION_AT("LockExclusive", 105));
}

void buf_ifile<unsigned char>::Read(void* buffer, std::size_t size, std::size_t& got) {
  got = 0;
  // This test must come before the subtraction: seeks can leave a negative position or one past
  // the end, and the cast to an unsigned size needs a positive difference.
  if (position_ < 0 || position_ >= size_) return;
  const std::size_t left = static_cast<std::size_t>(size_ - position_);
  // With size_ 10, position_ 7 and a request of 5, left is 3, so 3 bytes are copied and position_
  // becomes 10; the next Read gets 0 bytes without an error.
  const std::size_t count = std::min(size, left);
  if (count) std::memcpy(buffer, bytes_ + position_, count);
  got = count;
  position_ += static_cast<std::int64_t>(count);
}
