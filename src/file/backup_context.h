// The interfaces through which one directory entry is backed up into typed
// streams and restored from typed chunks.
//
// The caller supplies a BackupStreamProvider: the backup asks it for one
// output stream per kind of record (CreateStream) and writes the records in
// buffers that the stream allocates; the restore asks it for the chunks to
// apply, one input file per chunk with its kind (NextChunk). An optional
// BackupCallback receives progress, answers whether the work is cancelled and
// decides what to do about a metadata failure of a restore. Everything runs on
// the caller's thread; none of these objects is shared across threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/error.h"
#include "common/ustring.h"
#include "file/file.h"

// The kinds of the typed streams and chunks.
namespace BackupStreamKind {
inline constexpr std::uint8_t Attributes = 1;          // u32 DOS attribute bits
inline constexpr std::uint8_t Win32Data = 2;           // data in the Win32 backup format (restore only)
inline constexpr std::uint8_t Security = 3;            // security data (never written here)
inline constexpr std::uint8_t Data = 4;                // the raw bytes of the file
inline constexpr std::uint8_t Times = 5;               // i64 modification, i64 creation time (ms since 1970)
inline constexpr std::uint8_t UnixInfo = 6;            // one UnixInfoRecord (backup_records.h)
inline constexpr std::uint8_t ExtendedAttributes = 7;  // a sequence of XattrRecords
inline constexpr std::uint8_t InodeFlags = 8;          // u32 inode flags
}  // namespace BackupStreamKind

// Bits of BackupContext::flags; other bits are ignored.
namespace BackupFlags {
// Restore ignores Times chunks.
inline constexpr std::uint32_t SkipTimes = 2;
// Backup of a named regular entry opens no Data stream.
inline constexpr std::uint32_t SkipData = 4;
// Backup writes no Attributes, Times or UnixInfo stream.
inline constexpr std::uint32_t DataOnly = 8;
// Restore creates character and block devices and applies the recorded owner.
// Honoured only when the process runs with effective uid 0; without it device
// records are refused, owners are left as created and the set-user-ID and
// set-group-ID bits are dropped from the recorded mode.
inline constexpr std::uint32_t RestorePrivileged = 0x10;
}  // namespace BackupFlags

// One buffer of an output stream: the writable bytes start at data + offset;
// after Allocate(n) length is n, and the writer sets it to the number of valid
// bytes before Write.
struct BackupBuffer {
  BackupBuffer() = default;
  BackupBuffer(const BackupBuffer&) = delete;
  BackupBuffer& operator=(const BackupBuffer&) = delete;
  virtual ~BackupBuffer() = default;

  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  unsigned char* data = nullptr;
};

// One output stream of one kind; its failure is its last error, checked by
// the writer after each Write.
class BackupOutputStream : public file_object {
 public:
  // A new buffer with room for `size` bytes, or null when memory is exhausted.
  // Default: a heap buffer with offset 0.
  virtual std::unique_ptr<BackupBuffer> Allocate(std::size_t size);
  // Consumes one filled buffer. The stream may take it (move it out); what it
  // leaves behind the writer releases.
  virtual void Write(std::unique_ptr<BackupBuffer>& buffer) = 0;
};

class BackupStreamProvider : public virtual file_object {
 public:
  // The output stream of `kind`, or null. Null ends the operation at hand: the
  // provider's last error becomes its result (success when none is set).
  virtual std::unique_ptr<BackupOutputStream> CreateStream(std::int32_t kind) = 0;
  // The next chunk to restore and its kind, or null when there are no more.
  // A provider that failed sets its last error before answering null.
  virtual std::unique_ptr<i_file> NextChunk(std::uint8_t& kind) = 0;
};

class BackupCallback {
 public:
  BackupCallback() = default;
  BackupCallback(const BackupCallback&) = delete;
  BackupCallback& operator=(const BackupCallback&) = delete;
  virtual ~BackupCallback() = default;

  // Backup: the running total of data bytes copied for this entry. Restore:
  // the bytes of each piece written.
  virtual void Progress(std::uint64_t bytes) = 0;
  virtual bool IsCancelled() = 0;
  // A question about `error`: kBackupAnswerFail or kBackupAnswerSkip.
  virtual int Ask(const Common::Error& error, const Common::UChar* text) = 0;
};

inline constexpr int kBackupAnswerFail = 0;
inline constexpr int kBackupAnswerSkip = 2;

struct BackupContext {
  BackupStreamProvider* provider = nullptr;  // required
  BackupCallback* callback = nullptr;        // null: no progress, no cancellation, no questions
  std::uint32_t flags = 0;                   // BackupFlags
};

// The size of the pieces in which data is copied.
inline constexpr std::size_t kBackupCopyBufferSize = 16384;

// The failure that a cancelled backup or restore reports (0x4000F "Canceled.").
Common::Error MakeCanceledError(Common::ErrorLocation location);
