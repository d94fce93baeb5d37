// Restore of one directory entry from typed chunks (backup_context.h): a
// processor applies each chunk that the provider hands out to a
// RestoreTarget, creating the entry the first time a chunk says what it is
// (Attributes with the directory bit, Data or Win32Data, UnixInfo), and at the
// end applies DOS attributes, times, owner and mode. An entry without any
// creating chunk becomes an empty regular file. Win32Data chunks are read in
// the Win32 backup stream format: data streams and sparse blocks are written
// (holes by seeking), other streams skipped. Every record size that a chunk
// claims is checked before memory is reserved for it; a chunk cut short gives
// 0x40002, a malformed one 0x4000D.
#pragma once

#include <cstdint>
#include <memory>

#include "common/error.h"
#include "file/backup_context.h"
#include "file/restore_target.h"

namespace RestoreHelpers {

class RestoreChunkProcessor {
 public:
  RestoreChunkProcessor() = default;
  RestoreChunkProcessor(const RestoreChunkProcessor&) = delete;
  RestoreChunkProcessor& operator=(const RestoreChunkProcessor&) = delete;
  virtual ~RestoreChunkProcessor() = default;

  // Applies one chunk; the processor may take the chunk (move it out).
  virtual Common::Error ProcessChunk(std::uint8_t kind, std::unique_ptr<i_file>& chunk,
                                     const BackupContext& context) = 0;
  // Reads every chunk of the context's provider and finishes the entry.
  virtual Common::Error DoRestore(const BackupContext& context) = 0;
  // A hook for the streams of a Win32Data chunk, offered each 20-byte header
  // first: success means the hook consumed the stream, 0x4000E that the
  // built-in handling applies.
  virtual Common::Error ProcessWinntStream(i_file& chunk, const unsigned char* header, BackupCallback* callback) = 0;
};

// The kinds that every platform shares: Attributes, Data, Win32Data,
// Security, Times and UnixInfo; other kinds are accepted and ignored.
class CommonRestoreChunkProcessor : public RestoreChunkProcessor {
 public:
  explicit CommonRestoreChunkProcessor(std::unique_ptr<RestoreTarget> target) : target_(std::move(target)) {}

  Common::Error ProcessChunk(std::uint8_t kind, std::unique_ptr<i_file>& chunk, const BackupContext& context) override;
  // A provider that answers null with an error set fails the restore. A
  // metadata failure is put to the callback: "skip" keeps the entry and
  // reports success, "fail" (or anything else) fails the restore.
  Common::Error DoRestore(const BackupContext& context) override;
  // Always 0x4000E.
  Common::Error ProcessWinntStream(i_file& chunk, const unsigned char* header, BackupCallback* callback) override;

 protected:
  RestoreTarget& Target() { return *target_; }

 private:
  Common::Error ProcessUnixInfo(i_file& chunk);

  std::int64_t modificationTime_ = 0;
  std::int64_t creationTime_ = 0;
  std::uint32_t attributes_ = 0xFFFFFFFF;
  struct {
    std::uint32_t size = 0;  // 0: none received
    std::uint32_t type = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint32_t mode = 0;
  } unixInfo_;
  std::unique_ptr<RestoreTarget> target_;
};

}  // namespace RestoreHelpers

// Copies at most `limit` bytes of `chunk` into `file` in pieces of 16384.
Common::Error RestorePlainStream(i_file& chunk, o_file& file, std::int64_t limit, BackupCallback* callback);

// Writes a chunk in the Win32 backup stream format into `file`: data streams
// and sparse blocks (in ascending order, without overlap) at their offsets,
// leaving holes between them; the file reaches the end of the last block.
Common::Error RestoreWindowsStream(RestoreHelpers::RestoreChunkProcessor& processor, i_file& chunk, ro_file& file,
                                   BackupCallback* callback);

// The callback's answer to a metadata failure (0x40023); kBackupAnswerSkip
// without a callback.
int Ask4SecurityWriting(RestoreHelpers::RestoreChunkProcessor& processor, const BackupContext& context);

// Reads until `size` bytes are in or the chunk ends; returns the count. The
// chunk's failure stays in the chunk.
std::size_t ReadUpTo(i_file& chunk, void* buffer, std::size_t size);
