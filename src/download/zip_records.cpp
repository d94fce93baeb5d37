/*
 * Builds the records that surround file data in a ZIP written as a stream. For an entry, the local
 * header goes out with zero sizes and CRC, UpdateCrc follows the data, and the descriptor then
 * supplies the real values. The central directory repeats them for all entries and is written in
 * one buffer with the end records. Data sizes must be known when an entry is appended, but its CRC
 * may come later. Precompute has to run after the last Append and before WriteEnd, which sizes its
 * buffer from the totals.
 */
#include "download/zip_records.h"

#include <algorithm>

#include "common/safe_assert.h"
#include "file/crc32.h"

namespace ArchiveServer {
namespace {

constexpr std::uint32_t kLocalHeaderSignature = 0x04034B50;
constexpr std::uint32_t kDataDescriptorSignature = 0x08074B50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014B50;
constexpr std::uint32_t kZip64EndSignature = 0x06064B50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064B50;
constexpr std::uint32_t kEndSignature = 0x06054B50;

constexpr std::uint16_t kVersionMadeBy = 31;
constexpr std::uint16_t kLocalVersionNeeded = 10;
// Stands for version 4.5, the one that brought ZIP64. It is written for small entries as well.
constexpr std::uint16_t kCentralVersionNeeded = 45;
// Bit 3 says that CRC and sizes follow the data in a descriptor, and bit 11 that names are UTF-8.
constexpr std::uint16_t kFlags = 0x0808;
constexpr std::uint32_t kExternalAttributes = 0x20;
constexpr std::uint16_t kZip64ExtraId = 0x0001;

// In a ZIP field these largest values mean "see the ZIP64 record", so a real value equal to one of
// them needs ZIP64 too. This is why the comparisons below use >=.
constexpr std::uint64_t kMax32 = 0xFFFFFFFF;
constexpr std::uint64_t kMax16 = 0xFFFF;

// Writes little-endian fields one after another.
class LittleEndianWriter {
 public:
  // Knows no end of the buffer; the caller must provide enough room.
  explicit LittleEndianWriter(std::uint8_t* start) : start_(start), at_(start) {}

  LittleEndianWriter& U16(std::uint64_t value) { return Put(value, 2); }
  LittleEndianWriter& U32(std::uint64_t value) { return Put(value, 4); }
  LittleEndianWriter& U64(std::uint64_t value) { return Put(value, 8); }
  LittleEndianWriter& Bytes(const std::string& bytes) {
    at_ = std::copy(bytes.begin(), bytes.end(), at_);
    return *this;
  }
  std::size_t Written() const { return static_cast<std::size_t>(at_ - start_); }

 private:
  LittleEndianWriter& Put(std::uint64_t value, int width) {
    // Shifting gives the same bytes on any host: 0x04034B50 becomes 50 4B 03 04. Bits above the
    // width are lost without notice, so callers must limit large values first.
    for (int i = 0; i < width; ++i) *at_++ = static_cast<std::uint8_t>(value >> (8 * i));
    return *this;
  }

  std::uint8_t* start_;
  std::uint8_t* at_;
};

std::uint64_t Clamp32(std::uint64_t value) { return std::min(value, kMax32); }

}  // namespace

ZipFileRecord::ZipFileRecord(std::string name, std::uint64_t dataSize, std::uint64_t localHeaderOffset)
    : name_(std::move(name)), dataSize_(dataSize), localHeaderOffset_(localHeaderOffset) {
  SAFE_ASSERT(name_.size() <= kZipMaxNameSize);
  // Keeps the length within its 16-bit field even if execution goes on after the assert.
  if (name_.size() > kZipMaxNameSize) name_.resize(kZipMaxNameSize);
}

void ZipFileRecord::UpdateCrc(const std::uint8_t* data, std::size_t length) {
  // Continues from the CRC so far, so data may come in pieces of any size but must come in file
  // order.
  crc_ = Common::Crc32(crc_, data, length);
}

bool ZipFileRecord::SizeNeedsZip64() const { return dataSize_ >= kMax32; }
bool ZipFileRecord::OffsetNeedsZip64() const { return localHeaderOffset_ >= kMax32; }

std::size_t ZipFileRecord::GetDataDescriptorSize() const {
  // A large offset alone also selects the wide form, so a small file placed beyond 4 GiB has
  // 8-byte sizes here. WriteDataDescriptor chooses its layout by this result, which keeps the two
  // in step.
  return SizeNeedsZip64() || OffsetNeedsZip64() ? kZipWideDescriptorSize : kZipNarrowDescriptorSize;
}

std::size_t ZipFileRecord::GetZip64ExtraFieldSize() const {
  if (!SizeNeedsZip64() && !OffsetNeedsZip64()) return 0;
  // 4 bytes for id and length, 16 for the two sizes, 8 for the offset: 12 with a large offset
  // alone, 28 with both.
  return 4 + (SizeNeedsZip64() ? 16 : 0) + (OffsetNeedsZip64() ? 8 : 0);
}

std::size_t ZipFileRecord::GetCentralDirectoryHeaderSize() const {
  return kZipCentralHeaderSize + name_.size() + GetZip64ExtraFieldSize();
}

void ZipFileRecord::WriteLocalHeader(std::unique_ptr<AppBackup::Buffer>& buffer) const {
  // The buffer starts with undefined content, so every byte must be written; the assert at the end
  // confirms the count.
  buffer = AppBackup::CreateUninitializedBuffer(GetLocalHeaderSize());
  LittleEndianWriter out(buffer->GetData());
  out.U32(kLocalHeaderSignature)
      .U16(kLocalVersionNeeded)
      .U16(kFlags)
      .U16(0)  // stored
      .U16(0)  // time
      .U16(0)  // date
      .U32(0)  // CRC-32: in the descriptor
      .U32(0)  // compressed size: in the descriptor
      .U32(0)  // uncompressed size: in the descriptor
      .U16(name_.size())
      .U16(0)  // no extra field
      .Bytes(name_);
  SAFE_ASSERT(out.Written() == buffer->GetDataSize());
}

void ZipFileRecord::WriteDataDescriptor(std::unique_ptr<AppBackup::Buffer>& buffer) const {
  const std::size_t size = GetDataDescriptorSize();
  buffer = AppBackup::CreateUninitializedBuffer(size);
  LittleEndianWriter out(buffer->GetData());
  out.U32(kDataDescriptorSignature).U32(crc_);
  if (size == kZipWideDescriptorSize) {
    // Both sizes are the same because the data is stored without compression.
    out.U64(dataSize_).U64(dataSize_);
  } else {
    SAFE_ASSERT(dataSize_ <= kMax32);
    out.U32(dataSize_).U32(dataSize_);
  }
  SAFE_ASSERT(out.Written() == size);
}

// Needs GetCentralDirectoryHeaderSize() bytes at the destination and the final CRC. Values too
// large for 32 bits are replaced by 0xFFFFFFFF, and the real ones go into the extra field right
// behind the name.
std::size_t ZipFileRecord::WriteCentralDirectoryHeader(std::uint8_t* destination) const {
  LittleEndianWriter out(destination);
  out.U32(kCentralHeaderSignature)
      .U16(kVersionMadeBy)
      .U16(kCentralVersionNeeded)
      .U16(kFlags)
      .U16(0)  // stored
      .U16(0)  // time
      .U16(0)  // date
      .U32(crc_)
      .U32(SizeNeedsZip64() ? kMax32 : dataSize_)
      .U32(SizeNeedsZip64() ? kMax32 : dataSize_)
      .U16(name_.size())
      .U16(GetZip64ExtraFieldSize())
      .U16(0)  // comment
      .U16(0)  // disk
      .U16(0)  // internal attributes
      .U32(kExternalAttributes)
      .U32(OffsetNeedsZip64() ? kMax32 : localHeaderOffset_)
      .Bytes(name_);
  const std::size_t written = out.Written();
  return written + WriteZip64ExtraField(destination + written);
}

std::size_t ZipFileRecord::WriteZip64ExtraField(std::uint8_t* destination) const {
  const std::size_t size = GetZip64ExtraFieldSize();
  if (size == 0) return 0;
  LittleEndianWriter out(destination);
  // The length leaves out these 4 bytes themselves: a field of 28 bytes says 24.
  out.U16(kZip64ExtraId).U16(size - 4);
  // The standard fixes this order and wants just the values whose header field holds the marker,
  // so these tests must match those in WriteCentralDirectoryHeader.
  if (SizeNeedsZip64()) out.U64(dataSize_).U64(dataSize_);
  if (OffsetNeedsZip64()) out.U64(localHeaderOffset_);
  return out.Written();
}

// The offset is taken as given and not compared with the sums in Precompute, so entries must be
// sent in this order and without gaps.
ZipFileRecord& ZipCentralDirectory::Append(std::string name, std::uint64_t dataSize, std::uint64_t localHeaderOffset) {
  return records_.emplace_back(std::move(name), dataSize, localHeaderOffset);
}

void ZipCentralDirectory::Precompute() {
  // Starting from zero lets this run again after more entries. One entry "a.txt" of 10 bytes adds
  // 35 + 10 + 16 = 61 to the offset and 46 + 5 = 51 to the directory size.
  centralDirectoryOffset_ = 0;
  totalCentralDirectoriesSize_ = 0;
  for (const ZipFileRecord& record : records_) {
    centralDirectoryOffset_ += record.GetLocalHeaderSize() + record.GetFileDataSize() + record.GetDataDescriptorSize();
    totalCentralDirectoriesSize_ += record.GetCentralDirectoryHeaderSize();
  }
}

bool ZipCentralDirectory::NeedsZip64End() const {
  return records_.size() >= kMax16 || totalCentralDirectoriesSize_ >= kMax32 || centralDirectoryOffset_ >= kMax32;
}

void ZipCentralDirectory::WriteEnd(std::unique_ptr<AppBackup::Buffer>& buffer) const {
  SAFE_ASSERT(centralDirectoryOffset_ != kNotComputed && totalCentralDirectoriesSize_ != kNotComputed);
  const bool zip64 = NeedsZip64End();
  const std::uint64_t size =
      totalCentralDirectoriesSize_ + kZipEndRecordSize + (zip64 ? kZip64EndRecordSize + kZip64LocatorSize : 0);
  buffer = AppBackup::CreateUninitializedBuffer(size);
  std::uint8_t* const start = buffer->GetData();
  std::uint64_t written = 0;
  for (const ZipFileRecord& record : records_) {
    // Checked before writing, so an entry appended after Precompute cannot run past the end of the
    // buffer. The assert inside is false at this point and reports the mismatch.
    if (written + record.GetCentralDirectoryHeaderSize() > totalCentralDirectoriesSize_) {
      SAFE_ASSERT(written + record.GetCentralDirectoryHeaderSize() <= totalCentralDirectoriesSize_);
      break;
    }
    written += record.WriteCentralDirectoryHeader(start + written);
  }
  SAFE_ASSERT(written == totalCentralDirectoriesSize_);
  LittleEndianWriter out(start + written);
  const std::uint64_t count = records_.size();
  // Readers search from the end of the file: the end record comes last, the locator right before
  // it, and the locator points to the ZIP64 record.
  if (zip64) {
    // The size field leaves out the 4-byte signature and its own 8 bytes, hence the 12.
    out.U32(kZip64EndSignature)
        .U64(kZip64EndRecordSize - 12)
        .U16(kVersionMadeBy)
        .U16(kCentralVersionNeeded)
        .U32(0)  // this disk
        .U32(0)  // disk of the central directory
        .U64(count)
        .U64(count)
        .U64(totalCentralDirectoriesSize_)
        .U64(centralDirectoryOffset_);
    // The ZIP64 record starts where the central directory ends, so its offset is the sum of the
    // two totals.
    out.U32(kZip64LocatorSignature)
        .U32(0)  // disk of the ZIP64 end record
        .U64(centralDirectoryOffset_ + totalCentralDirectoriesSize_)
        .U32(1);  // total disks
  }
  // Values too large are cut to the marker. With 70000 entries this record says 0xFFFF and the
  // ZIP64 record above says 70000. NeedsZip64End uses the same limits, so a marker here comes with
  // that record.
  out.U32(kEndSignature)
      .U16(0)  // this disk
      .U16(0)  // disk of the central directory
      .U16(std::min(count, kMax16))
      .U16(std::min(count, kMax16))
      .U32(Clamp32(totalCentralDirectoriesSize_))
      .U32(Clamp32(centralDirectoryOffset_))
      .U16(0);  // comment
  SAFE_ASSERT(written + out.Written() == size);
}

}  // namespace ArchiveServer
