// The byte records of a streamed ZIP file. Entries are stored (method 0) with
// their CRC-32 and sizes in a data descriptor behind the data (flag bit 3),
// names are UTF-8 (flag bit 11), and no header records a time. ZIP64 fields
// are used only where a classic field is too narrow: the data descriptor and
// the central header of an entry whose size or local-header offset reaches
// 0xFFFFFFFF, and the ZIP64 end record and locator when the entry count, the
// central directory size or its offset does not fit the classic end record.
//
// A ZipFileRecord keeps what the central directory needs of one entry; the
// ZipCentralDirectory keeps the records in entry order and writes the end of
// the file. Records never move once appended, so the entry in progress stays
// addressable. Every record is written into its own buffer of exactly its
// size. Not thread-safe: one writer owns the directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "concurrency/buffer.h"

namespace ArchiveServer {

inline constexpr std::size_t kZipLocalHeaderSize = 30;
inline constexpr std::size_t kZipCentralHeaderSize = 46;
inline constexpr std::size_t kZipNarrowDescriptorSize = 16;
inline constexpr std::size_t kZipWideDescriptorSize = 24;
inline constexpr std::size_t kZipEndRecordSize = 22;
inline constexpr std::size_t kZip64EndRecordSize = 56;
inline constexpr std::size_t kZip64LocatorSize = 20;
// Entry names are at most this long: the header length fields are 16 bits.
inline constexpr std::size_t kZipMaxNameSize = 0xFFFF;

class ZipFileRecord {
 public:
  // `name` longer than kZipMaxNameSize is a failed assertion and is cut.
  ZipFileRecord(std::string name, std::uint64_t dataSize, std::uint64_t localHeaderOffset);

  // Folds the bytes into the entry's CRC-32 (zlib's crc32, starting at 0;
  // see file/crc32.h).
  void UpdateCrc(const std::uint8_t* data, std::size_t length);
  // Fixes the entry's size once its data is complete: the number of bytes
  // actually written, whatever size was declared when the entry began. The
  // width of the descriptor follows from it.
  void SetFileDataSize(std::uint64_t size) { dataSize_ = size; }

  // Each replaces `buffer` by a new one of exactly the record's size.
  void WriteLocalHeader(std::unique_ptr<AppBackup::Buffer>& buffer) const;
  void WriteDataDescriptor(std::unique_ptr<AppBackup::Buffer>& buffer) const;
  // Into memory the caller provides (GetCentralDirectoryHeaderSize bytes);
  // answer the number of bytes written.
  std::size_t WriteCentralDirectoryHeader(std::uint8_t* destination) const;
  std::size_t WriteZip64ExtraField(std::uint8_t* destination) const;

  const std::string& GetName() const { return name_; }
  std::uint64_t GetFileDataSize() const { return dataSize_; }
  std::uint64_t GetLocalHeaderOffset() const { return localHeaderOffset_; }
  std::uint32_t GetCrc() const { return crc_; }
  bool SizeNeedsZip64() const;
  bool OffsetNeedsZip64() const;
  // 30 + n, 16 or 24, 0/12/20/28 and 46 + n + extra.
  std::size_t GetLocalHeaderSize() const { return kZipLocalHeaderSize + name_.size(); }
  std::size_t GetDataDescriptorSize() const;
  std::size_t GetZip64ExtraFieldSize() const;
  std::size_t GetCentralDirectoryHeaderSize() const;

 private:
  std::string name_;
  std::uint64_t dataSize_;
  std::uint64_t localHeaderOffset_;
  std::uint32_t crc_ = 0;
};

class ZipCentralDirectory {
 public:
  static constexpr std::uint64_t kNotComputed = ~std::uint64_t{0};

  // The new last record; it stays at its address while later ones are added.
  ZipFileRecord& Append(std::string name, std::uint64_t dataSize, std::uint64_t localHeaderOffset);
  std::size_t GetRecordCount() const { return records_.size(); }

  // Sets the central directory's offset and size from the records: the sum
  // of every entry's local header, data and descriptor, and of every central
  // header. Run once the last entry is complete.
  void Precompute();
  std::uint64_t GetCentralDirectoryOffset() const { return centralDirectoryOffset_; }
  std::uint64_t GetTotalCentralDirectoriesSize() const { return totalCentralDirectoriesSize_; }
  // Whether the file ends with the ZIP64 end record and locator.
  bool NeedsZip64End() const;

  // Replaces `buffer` by the end block: every central header, the ZIP64 end
  // record and locator when needed, and the end record.
  void WriteEnd(std::unique_ptr<AppBackup::Buffer>& buffer) const;

 private:
  std::deque<ZipFileRecord> records_;
  std::uint64_t centralDirectoryOffset_ = kNotComputed;
  std::uint64_t totalCentralDirectoriesSize_ = kNotComputed;
};

}  // namespace ArchiveServer
