/*
 * Builds one entry from a provider's chunks: DoRestore fetches them one by one, ProcessChunk acts
 * on the kind, and the RestoreTarget creates the entry as soon as a chunk settles its type.
 * Content goes to the file while its chunk is read, through RestorePlainStream or
 * RestoreWindowsStream. Attributes, times, owner and mode are only stored at first and applied
 * after the last chunk, so that later writing cannot change them again. Errors are either returned
 * or left in the target, and DoRestore looks at both before each further chunk. Failures of the
 * final metadata step alone are put to the callback, which may let the entry stand.
 */
#include "file/restore_chunk_processor.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/safe_assert.h"
#include "file/backup_records.h"

namespace {

using namespace BackupRecords;

// Tested as a single bit, so 0x30 means a directory as well.
constexpr std::uint32_t kDirectoryAttribute = 0x10;
constexpr std::uint32_t kTypeTreatedAsRegular = 6;
// 2^63 - 1. It bounds the ranges of a Windows stream and serves as "no limit" for plain data.
constexpr std::int64_t kLargestOffset = std::numeric_limits<std::int64_t>::max();

Common::Error FileError(std::uint32_t code, Common::ErrorLocation location) {
  return Common::Error(code, FileErrors::Text(code), location);
}

// Without a callback a restore cannot be cancelled.
bool IsCancelled(BackupCallback* callback) { return callback && callback->IsCancelled(); }

// Reads exactly `size` bytes; a short read leaves 0x40002 in the chunk.
Common::Error ReadExactly(i_file& chunk, void* buffer, std::size_t size) {
  // Nothing wanted is a success, even at the end of the chunk.
  if (size == 0) return Common::NoError;
  chunk.Read(buffer, size);
  return chunk.TakeError();
}

// Reads and drops `count` bytes of the chunk.
Common::Error SkipBytes(i_file& chunk, std::uint64_t count, BackupCallback* callback) {
  unsigned char buffer[kBackupCopyBufferSize];
  while (count > 0) {
    if (IsCancelled(callback)) return MakeCanceledError(ERROR_LOCATION_AT("RestoreWindowsStream", __LINE__));
    // The smaller value is taken in 64 bits before the cast, so a huge count is not cut down to a
    // wrong piece size.
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, sizeof buffer));
    const std::size_t got = ReadUpTo(chunk, buffer, piece);
    // Tested before the length: a failed read also comes back short and would otherwise be
    // reported as end of file.
    if (chunk.HasError()) return chunk.TakeError();
    if (got < piece) return FileError(FileErrors::kEndOfFile, ERROR_LOCATION_AT("RestoreWindowsStream", __LINE__));
    count -= got;
  }
  return Common::NoError;
}

}  // namespace

std::size_t ReadUpTo(i_file& chunk, void* buffer, std::size_t size) {
  // One Read may deliver less than asked, so it is repeated until the buffer is full. A result
  // below `size` means the end of the chunk or an error, and the caller has to ask HasError to
  // tell them apart.
  std::size_t total = 0;
  while (total < size) {
    std::size_t got = 0;
    chunk.Read(static_cast<unsigned char*>(buffer) + total, size - total, got);
    if (chunk.HasError() || got == 0) break;
    total += got;
  }
  return total;
}

Common::Error RestorePlainStream(i_file& chunk, o_file& file, std::int64_t limit, BackupCallback* callback) {
  unsigned char buffer[kBackupCopyBufferSize];
  std::int64_t copied = 0;
  // The end of the chunk before `limit` is a normal end here, unlike in the Windows stream, where
  // each length is stated beforehand.
  while (copied < limit) {
    if (IsCancelled(callback)) return MakeCanceledError(ERROR_LOCATION_AT("RestorePlainStream", __LINE__));
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::int64_t>(sizeof buffer, limit - copied));
    std::size_t got = 0;
    chunk.Read(buffer, wanted, got);
    if (chunk.HasError()) return chunk.TakeError();
    if (got == 0) break;
    // Asked again because the read may have taken long; a block read after the cancellation is not
    // written.
    if (IsCancelled(callback)) return MakeCanceledError(ERROR_LOCATION_AT("RestorePlainStream", __LINE__));
    file.Write(buffer, got);
    if (file.HasError()) return file.TakeError();
    copied += static_cast<std::int64_t>(got);
    if (callback) callback->Progress(got);
  }
  return Common::NoError;
}

// The chunk is a row of streams, each a header followed by its bytes. `end` follows the ranges
// stated by the headers and `pos` the bytes actually written; they differ only after an empty
// range, which is how a file's final length is told.
Common::Error RestoreWindowsStream(RestoreHelpers::RestoreChunkProcessor& processor, i_file& chunk, ro_file& file,
                                   BackupCallback* callback) {
  std::int64_t pos = 0;  // where the file is positioned
  std::int64_t end = 0;  // end of the data written so far
  unsigned char buffer[kBackupCopyBufferSize];
  for (;;) {
    unsigned char header[kWin32HeaderSize];
    const std::size_t got = ReadUpTo(chunk, header, sizeof header);
    if (chunk.HasError()) return chunk.TakeError();
    // No byte at all means the last stream was complete. One byte or more, but less than a header,
    // is a cut chunk.
    if (got == 0) break;
    if (got < sizeof header) {
      return FileError(FileErrors::kEndOfFile, ERROR_LOCATION_AT("RestoreWindowsStream", __LINE__));
    }
    // Success means the processor has used up the stream, and kNotSupported leaves it to the code
    // below. An override that answers kNotSupported must not have read from the chunk, or the next
    // bytes would be taken for the wrong field.
    Common::Error hook = processor.ProcessWinntStream(chunk, header, callback);
    if (hook.IsSuccess()) continue;
    if (hook.GetCode() != FileErrors::kNotSupported) return hook;

    const Win32StreamHeader stream = ParseWin32StreamHeader(header);
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    if (stream.id == kWin32DataStream && stream.nameSize == 0) {
      length = stream.size;
    } else if (stream.id == kWin32SparseBlock && stream.nameSize == 0) {
      // The size of a sparse block includes the 8 bytes of its offset: "xyz" at offset 10 has size
      // 11 and length 3. Without this check a smaller size would wrap around in the subtraction
      // below.
      if (stream.size < 8)
        return FileError(FileErrors::kCorrupted, ERROR_LOCATION_AT("RestoreWindowsStream", __LINE__));
      unsigned char field[8];
      Common::Error error = ReadExactly(chunk, field, sizeof field);
      if (error.IsFailure()) return error;
      offset = Load64(field);
      length = stream.size - 8;
    } else {
      // Another stream (a named one among them): skipped byte for byte. A
      // length beyond what a chunk can hold ends in 0x40002 when it runs out.
      const std::uint64_t skip = stream.size > std::numeric_limits<std::uint64_t>::max() - stream.nameSize
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : stream.size + stream.nameSize;
      Common::Error error = SkipBytes(chunk, skip, callback);
      if (error.IsFailure()) return error;
      continue;
    }
    // Ranges come in ascending order without overlap and end within the
    // largest file offset.
    if (offset > static_cast<std::uint64_t>(kLargestOffset) || length > static_cast<std::uint64_t>(kLargestOffset) ||
        static_cast<std::int64_t>(offset) < end ||
        static_cast<std::int64_t>(length) > kLargestOffset - static_cast<std::int64_t>(offset)) {
      return FileError(FileErrors::kCorrupted, ERROR_LOCATION_AT("RestoreWindowsStream", __LINE__));
    }
    // Cannot overflow, as the check above has bounded the sum.
    end = static_cast<std::int64_t>(offset + length);
    // Moves `end` but not `pos`. If data follows, the seek covers the gap; if not, the code after
    // the loop does.
    if (length == 0) continue;
    if (pos < static_cast<std::int64_t>(offset)) {
      // After "abcd", a block at offset 10 gives a step of 10 - 4 = 6.
      file.SeekCur(static_cast<std::int64_t>(offset) - pos);  // leaves a hole
      if (file.HasError()) return file.TakeError();
    }
    for (std::uint64_t left = length; left > 0;) {
      const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof buffer));
      if (IsCancelled(callback)) return MakeCanceledError(ERROR_LOCATION_AT("RestoreWindowsStream", __LINE__));
      // The header has promised these bytes, so a short read is an error.
      Common::Error error = ReadExactly(chunk, buffer, piece);
      if (error.IsFailure()) return error;
      if (IsCancelled(callback)) return MakeCanceledError(ERROR_LOCATION_AT("RestoreWindowsStream", __LINE__));
      file.Write(buffer, piece);
      if (file.HasError()) return file.TakeError();
      if (callback) callback->Progress(piece);
      left -= piece;
    }
    pos = end;
  }
  // With data up to 13 and an empty block at 20, the seek goes 20 - 13 - 1 = 6 bytes on to offset
  // 19, and the byte written there makes the size 20. A seek alone would not lengthen the file.
  if (end > pos) {
    // The last range was empty but lies beyond the data: one zero byte at its
    // end gives the file its full length.
    file.SeekCur(end - pos - 1);
    const unsigned char zero = 0;
    file.Write(&zero, 1);
  }
  return file.TakeError();
}

int Ask4SecurityWriting(RestoreHelpers::RestoreChunkProcessor&, const BackupContext& context) {
  // With nobody to ask, metadata that cannot be set does not fail the restore.
  if (!context.callback) return kBackupAnswerSkip;
  const Common::Error question =
      FileError(FileErrors::kSecurityWriteError, ERROR_LOCATION_AT("Ask4SecurityWriting", __LINE__));
  return context.callback->Ask(question, u"");
}

namespace RestoreHelpers {

// The default for processors without streams of their own: it reads nothing and hands each stream
// back to RestoreWindowsStream.
Common::Error CommonRestoreChunkProcessor::ProcessWinntStream(i_file&, const unsigned char*, BackupCallback*) {
  return FileError(FileErrors::kNotSupported, ERROR_LOCATION_AT("ProcessWinntStream", __LINE__));
}

Common::Error CommonRestoreChunkProcessor::ProcessUnixInfo(i_file& chunk) {
  RestoreTarget& target = *target_;
  unsigned char record[kUnixInfoSize];
  Common::Error error = ReadExactly(chunk, record, sizeof record);
  if (error.IsFailure()) return target.SetError(error);
  unixInfo_.size = Load32(record);
  unixInfo_.type = Load32(record + 4);
  unixInfo_.uid = Load32(record + kUnixInfoUid);
  unixInfo_.gid = Load32(record + kUnixInfoGid);
  unixInfo_.mode = Load32(record + kUnixInfoMode);
  std::vector<unsigned char> tail;
  // A stated size below the fixed part is accepted and still settles the type, but DoRestore then
  // applies neither owner nor mode from the record.
  if (unixInfo_.size > kUnixInfoSize) {
    const std::size_t tailSize = unixInfo_.size - kUnixInfoSize;
    // Checked before the resize, so a size field of 0xFFFFFFFF cannot ask for 4 GiB of memory.
    if (tailSize > kUnixInfoMaxTail) {
      return target.SetError(FileError(FileErrors::kCorrupted, ERROR_LOCATION_AT("ProcessChunk", __LINE__)));
    }
    tail.resize(tailSize);
    error = ReadExactly(chunk, tail.data(), tail.size());
    if (error.IsFailure()) return target.SetError(error);
  }
  const Common::Error corrupted = FileError(FileErrors::kCorrupted, ERROR_LOCATION_AT("ProcessChunk", __LINE__));
  switch (unixInfo_.type) {
    case kFileTypeRegular:
    case kTypeTreatedAsRegular: target.MayCreateFile(); break;
    case kFileTypeCharDevice:
    case kFileTypeBlockDevice:
      // The two 32-bit device numbers are read from the tail without a further check, so both must
      // be there.
      if (tail.size() < kUnixInfoDeviceSize - kUnixInfoSize) return target.SetError(corrupted);
      target.MayCreateNode(unixInfo_.type, unixInfo_.mode, Load32(tail.data()), Load32(tail.data() + 4));
      break;
    case kFileTypeFifo:
    case kFileTypeSocket: target.MayCreateNode(unixInfo_.type, unixInfo_.mode, 0, 0); break;
    case kFileTypeSymLink: {
      if (tail.size() < 2) return target.SetError(corrupted);
      // The target text: the units after L up to the NUL or the record's end.
      Common::UString text;
      // Starts behind the two bytes of L, and an odd byte at the end is left out. A tail of 7
      // bytes gives the units at 2 and 4.
      for (std::size_t at = 2; at + 1 < tail.size(); at += 2) {
        const Common::UChar unit = Load16(tail.data() + at);
        if (unit == 0) break;
        text.push_back(unit);
      }
      target.MayCreateSymLink(text.c_str());
      break;
    }
    case kFileTypeDirectory: target.MayCreateDirectory(); break;
    default:
      Common::SafeAssertFailed("!\"What type is it? You shall create this item.\"", __FILE__, __LINE__);
      // An entry that already exists keeps its type; only when there is none does an unknown type
      // become a regular file.
      if (target.Type() == -1) target.MayCreateFile();
      break;
  }
  return Common::NoError;
}

// The chunk comes by reference so that a kind can take it over; it may be null afterwards. Success
// says only that no error is returned here, as content errors are recorded in the target.
Common::Error CommonRestoreChunkProcessor::ProcessChunk(std::uint8_t kind, std::unique_ptr<i_file>& chunk,
                                                        const BackupContext& context) {
  RestoreTarget& target = *target_;
  switch (kind) {
    case BackupStreamKind::Attributes: {
      unsigned char bytes[4];
      Common::Error error = ReadExactly(*chunk, bytes, sizeof bytes);
      if (error.IsFailure()) return target.SetError(error);
      attributes_ = Load32(bytes);
      if (attributes_ & kDirectoryAttribute) target.MayCreateDirectory();
      return Common::NoError;
    }
    case BackupStreamKind::Win32Data:
    case BackupStreamKind::Data: {
      // Type -1 means that nothing has been created yet. When the creation fails, the target holds
      // the error and DoRestore finds it before the next chunk.
      if (target.Type() == -1 && !target.MayCreateFile()) return Common::NoError;
      ro_file* file = target.FileTarget();
      if (!file) return Common::NoError;  // the entry exists as something else
      if (kind == BackupStreamKind::Data) {
        target.RecordError(RestorePlainStream(*chunk, *file, kLargestOffset, context.callback));
      } else {
        // The chunk now belongs to this branch and is released at its end, before the file is
        // flushed.
        std::unique_ptr<i_file> taken = std::move(chunk);
        target.RecordError(RestoreWindowsStream(*this, *taken, *file, context.callback));
      }
      // The flush brings out late write errors while they can still fail the restore. It is left
      // out after an error, which would stay the result anyway.
      if (target.Error().IsSuccess()) {
        file->Flush();
        target.RecordError(file->TakeError());
      }
      return Common::NoError;
    }
    case BackupStreamKind::Security:
      // Security data needs an entry to belong to. Once there is one, the chunk is accepted
      // without being read.
      if (target.Type() == -1) {
        return target.SetError(FileError(FileErrors::kNotSupported, ERROR_LOCATION_AT("ProcessChunk", __LINE__)));
      }
      return Common::NoError;
    case BackupStreamKind::Times: {
      // Both times keep their values, and the chunk stays unread.
      if (context.flags & BackupFlags::SkipTimes) return Common::NoError;
      unsigned char bytes[16];
      Common::Error error = ReadExactly(*chunk, bytes, sizeof bytes);
      if (error.IsFailure()) return target.SetError(error);
      // Signed, so times before 1970 arrive as negative values.
      modificationTime_ = static_cast<std::int64_t>(Load64(bytes));
      creationTime_ = static_cast<std::int64_t>(Load64(bytes + 8));
      return Common::NoError;
    }
    case BackupStreamKind::UnixInfo: return ProcessUnixInfo(*chunk);
    default: return Common::NoError;
  }
}

Common::Error CommonRestoreChunkProcessor::DoRestore(const BackupContext& context) {
  RestoreTarget& target = *target_;
  if (!context.provider) {
    return target.SetError(FileError(FileErrors::kReadError, ERROR_LOCATION_AT("DoRestore", __LINE__)));
  }
  for (;;) {
    // Catches what ProcessChunk left in the target while returning success, such as a failed
    // write, before another chunk is fetched.
    if (target.Error().IsFailure()) return target.Error();
    if (IsCancelled(context.callback)) {
      return target.SetError(MakeCanceledError(ERROR_LOCATION_AT("DoRestore", __LINE__)));
    }
    std::uint8_t kind = 0;
    std::unique_ptr<i_file> chunk = context.provider->NextChunk(kind);
    if (!chunk) {
      // A provider that could not deliver the rest says so in its error.
      Common::Error failed = context.provider->TakeError();
      if (failed.IsFailure()) return target.SetError(failed);
      break;
    }
    Common::Error error = ProcessChunk(kind, chunk, context);
    if (error.IsFailure()) return target.SetError(error);
  }
  if (target.Error().IsFailure()) return target.Error();
  // No chunk has settled the type, as with an empty list, so the entry becomes an empty regular
  // file.
  if (target.Type() == -1 && !target.MayCreateFile()) return target.Error();
  if (attributes_ != 0xFFFFFFFF) target.SetDOSAttributes(attributes_);
  // Zero in both stands for "no times"; one value other than zero is enough to set them.
  if (modificationTime_ != 0 || creationTime_ != 0) target.SetTimes(modificationTime_, creationTime_, 0);
  if (unixInfo_.size >= kUnixInfoSize) {
    // The owner goes first because a change of owner clears the set-user-ID and set-group-ID bits
    // that the mode may carry.
    target.SetUnixOwner(unixInfo_.uid, unixInfo_.gid);
    target.SetUnixPermissions(unixInfo_.mode);
  }
  if (target.Error().IsSuccess()) return Common::NoError;
  const int answer = Ask4SecurityWriting(*this, context);
  if (answer == kBackupAnswerSkip) {
    // Without this the error would stay in the target although the restore counts as successful.
    target.ClearError();
    return Common::NoError;
  }
  if (answer == 1) Common::SafeAssertFailed("false", __FILE__, __LINE__);
  // Any answer but skip gives the target's own error, not the code used in the question.
  return target.Error();
}

}  // namespace RestoreHelpers
