/*
 * Checks ZIP records byte for byte, field by field and through outside ZIP readers. MakeZip builds
 * small archives in streaming order, while the tests of 32-bit limits only declare sizes and
 * offsets, so gigabyte entries cost no data. Each record is copied out of the shared buffer by
 * TakeBytes before the next write replaces it, and ReadLittleEndian then picks fields at fixed
 * offsets. Sizes are asserted first, because the later offsets rest on them.
 */
#include "download/zip_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "download/zip_test_util.h"
#include "file/temp_dir_test_util.h"

namespace ArchiveServer {
namespace {

using Testing::ReadLittleEndian;

std::string TakeBytes(const std::unique_ptr<AppBackup::Buffer>& buffer) {
  // The explicit length keeps the NUL bytes that fill most records; a constructor without it would
  // stop at the first one.
  return std::string(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetDataSize());
}

std::string CentralHeader(const ZipFileRecord& record) {
  // Filled with 0xAA rather than zero, so a field the writer skips does not pass for a zero that
  // was written.
  std::string bytes(record.GetCentralDirectoryHeaderSize(), '\xAA');
  const std::size_t written = record.WriteCentralDirectoryHeader(reinterpret_cast<std::uint8_t*>(bytes.data()));
  EXPECT_EQ(written, bytes.size());
  return bytes;
}

// A whole ZIP file of the given entries, written record by record in the
// order a streaming writer emits them.
std::string MakeZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  ZipCentralDirectory directory;
  std::string file;
  std::unique_ptr<AppBackup::Buffer> buffer;
  for (const auto& [name, data] : entries) {
    // The file's length before the header is added is the entry's local-header offset, so Append
    // has to come before the first write of the entry.
    ZipFileRecord& record = directory.Append(name, data.size(), file.size());
    record.WriteLocalHeader(buffer);
    file += TakeBytes(buffer);
    file += data;
    // The descriptor carries the CRC, so all data must be folded in before it is written.
    record.UpdateCrc(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    record.WriteDataDescriptor(buffer);
    file += TakeBytes(buffer);
  }
  directory.Precompute();
  // Precompute sums the record sizes on its own; equality with the bytes really emitted shows that
  // the size getters and the writers agree.
  EXPECT_EQ(directory.GetCentralDirectoryOffset(), file.size());
  directory.WriteEnd(buffer);
  return file + TakeBytes(buffer);
}

TEST(ZipRecordsTest, OneStoredEntryIsLaidOutByteForByte) {
  const unsigned char expected[] = {
      // local header
      0x50, 0x4B, 0x03, 0x04, 0x0A, 0x00, 0x08, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 'a', '.', 't', 'x', 't',
      // data
      'h', 'e', 'l', 'l', 'o',
      // data descriptor
      0x50, 0x4B, 0x07, 0x08, 0x86, 0xA6, 0x10, 0x36, 0x05, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00,
      // central directory header
      0x50, 0x4B, 0x01, 0x02, 0x1F, 0x00, 0x2D, 0x00, 0x08, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x86, 0xA6, 0x10,
      0x36, 0x05, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 'a', '.', 't', 'x', 't',
      // end of central directory
      0x50, 0x4B, 0x05, 0x06, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x33, 0x00, 0x00, 0x00, 0x38, 0x00, 0x00,
      0x00, 0x00, 0x00};
  // 35 bytes of local header with name, 5 of data, 16 of descriptor, 51 of central header with
  // name and 22 of end record make 129. The end record therefore gives directory size 0x33 (51)
  // and offset 0x38 (35 + 5 + 16 = 56).
  static_assert(sizeof expected == 129);
  EXPECT_EQ(MakeZip({{"a.txt", "hello"}}), std::string(reinterpret_cast<const char*>(expected), sizeof expected));
}

TEST(ZipRecordsTest, AZipWithoutEntriesIsTheBareEndRecord) {
  // The length is passed because the literal contains NULs: 4 signature bytes and 18 zeroes.
  const std::string empty("PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22);
  EXPECT_EQ(MakeZip({}), empty);
}

TEST(ZipRecordsTest, FilesOfRecordsPassTheReaders) {
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"a.txt", "hello"},
      {"empty.bin", ""},
      {"folder/", ""},
      {"folder/\xC3\xA9t\xC3\xA9 \xE6\x97\xA5.txt", std::string(70000, 'x')},
  };
  TestTempDir dir;
  const std::string path = dir.Write("records.zip", MakeZip(entries));
  Testing::ExpectZipAcceptedByReaders(path, {"a.txt", "empty.bin", "folder/", entries[3].first});
}

TEST(ZipRecordsTest, AnEmptyEntryHasANarrowDescriptorWithZeroes) {
  ZipCentralDirectory directory;
  std::unique_ptr<AppBackup::Buffer> buffer;
  // No UpdateCrc call is needed: the CRC of no bytes is the initial 0.
  directory.Append("e", 0, 0).WriteDataDescriptor(buffer);
  EXPECT_EQ(TakeBytes(buffer), std::string("PK\x07\x08\0\0\0\0\0\0\0\0\0\0\0\0", 16));
}

// Sizes and offsets at and around the 32-bit limit: the descriptor width,
// the central header's size and offset fields and its ZIP64 extra field.
TEST(ZipRecordsTest, WideFieldsAppearExactlyWhereClassicFieldsOverflow) {
  struct Case {
    std::uint64_t size;
    std::uint64_t offset;
    std::size_t descriptorSize;
    std::uint64_t centralSizeField;
    std::uint64_t centralOffsetField;
    std::vector<std::uint64_t> extra;  // header id, data size, then the 64-bit values; empty: none
  };
  const std::uint64_t big = 0x123456789ull;
  // 0xFFFFFFFE is the last classic value. 0xFFFFFFFF would fit in 32 bits but marks a field as
  // moved to the ZIP64 extra field, so it already counts as too wide. The third row shows that a
  // large offset alone widens the descriptor, even for 5 bytes of data.
  const Case cases[] = {
      {0xFFFFFFFE, 0xFFFFFFFE, 16, 0xFFFFFFFE, 0xFFFFFFFE, {}},
      {0xFFFFFFFF, 0, 24, 0xFFFFFFFF, 0, {1, 16, 0xFFFFFFFF, 0xFFFFFFFF}},
      {5, 0xFFFFFFFF, 24, 5, 0xFFFFFFFF, {1, 8, 0xFFFFFFFF}},
      {big, big + 1, 24, 0xFFFFFFFF, 0xFFFFFFFF, {1, 24, big, big, big + 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " offset " << c.offset);
    ZipFileRecord record("n.bin", c.size, c.offset);
    std::unique_ptr<AppBackup::Buffer> buffer;
    record.WriteDataDescriptor(buffer);
    const std::string descriptor = TakeBytes(buffer);
    ASSERT_EQ(descriptor.size(), c.descriptorSize);
    // Signature and CRC take the first 8 bytes; the two sizes follow, each 4 or 8 bytes wide.
    const int width = c.descriptorSize == 24 ? 8 : 4;
    EXPECT_EQ(ReadLittleEndian(descriptor, 8, width), c.size);
    EXPECT_EQ(ReadLittleEndian(descriptor, 8 + width, width), c.size);

    const std::string central = CentralHeader(record);
    // The first two list items are the 2-byte id and length, the rest 8-byte values: five items
    // give 4 + 8 * 3 = 28 bytes.
    const std::size_t extraSize = c.extra.empty() ? 0 : 4 + 8 * (c.extra.size() - 2);
    ASSERT_EQ(central.size(), 46 + 5 + extraSize);
    EXPECT_EQ(ReadLittleEndian(central, 20, 4), c.centralSizeField);
    EXPECT_EQ(ReadLittleEndian(central, 24, 4), c.centralSizeField);
    EXPECT_EQ(ReadLittleEndian(central, 30, 2), extraSize);
    EXPECT_EQ(ReadLittleEndian(central, 42, 4), c.centralOffsetField);
    if (!c.extra.empty()) {
      // The extra field starts behind the 46 fixed bytes and the 5-byte name, at 51; its values
      // start at 55.
      EXPECT_EQ(ReadLittleEndian(central, 51, 2), c.extra[0]);
      EXPECT_EQ(ReadLittleEndian(central, 53, 2), c.extra[1]);
      for (std::size_t i = 2; i < c.extra.size(); ++i) {
        EXPECT_EQ(ReadLittleEndian(central, 55 + 8 * (i - 2), 8), c.extra[i]) << "extra value " << i - 2;
      }
    }
    // The local header never carries a ZIP64 field.
    record.WriteLocalHeader(buffer);
    const std::string local = TakeBytes(buffer);
    // 30 fixed bytes plus the name "n.bin", whatever the size and offset.
    EXPECT_EQ(local.size(), 35u);
    EXPECT_EQ(ReadLittleEndian(local, 28, 2), 0u);
  }
}

TEST(ZipRecordsTest, TheSizeFixedAtTheEndOfAnEntryDecidesItsWidth) {
  // kNotComputed has all bits set, so this declared size would need a wide descriptor; the narrow
  // one below proves that the later size replaces it.
  ZipFileRecord record("x", ZipCentralDirectory::kNotComputed, 0);
  record.SetFileDataSize(3);
  std::unique_ptr<AppBackup::Buffer> buffer;
  record.WriteDataDescriptor(buffer);
  EXPECT_EQ(buffer->GetDataSize(), 16u);
  EXPECT_EQ(ReadLittleEndian(TakeBytes(buffer), 8, 4), 3u);
  record.SetFileDataSize(0x100000000ull);
  record.WriteDataDescriptor(buffer);
  EXPECT_EQ(buffer->GetDataSize(), 24u);
}

// The end block for directories that need the ZIP64 end: many entries, or a
// central directory that starts beyond 4 GiB.
TEST(ZipRecordsTest, TheZip64EndIsWrittenWhenTheClassicEndOverflows) {
  struct Case {
    const char* what;
    std::vector<std::uint64_t> sizes;  // one entry per size, named "e"
    std::uint64_t countField;
    bool offsetOverflows;
  };
  // A count of 65535 is itself the marker 0xFFFF and so needs the ZIP64 end. In the last row the
  // count stays classic and only the offset overflows; its central headers take 47 + 20 and 47 +
  // 12 bytes, 126 in all.
  const Case cases[] = {
      {"70000 entries", std::vector<std::uint64_t>(70000, 1), 0xFFFF, false},
      {"65535 entries", std::vector<std::uint64_t>(65535, 0), 0xFFFF, false},
      {"a directory beyond 4 GiB", {0x100000000ull, 7}, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZipCentralDirectory directory;
    std::uint64_t offset = 0;
    for (std::uint64_t size : c.sizes) {
      const ZipFileRecord& record = directory.Append("e", size, offset);
      // 31 is the local header with its one-letter name. The descriptor size depends on the
      // record's own offset too, so it is asked of the record.
      offset += 31 + size + record.GetDataDescriptorSize();
    }
    directory.Precompute();
    EXPECT_EQ(directory.GetCentralDirectoryOffset(), offset);
    std::unique_ptr<AppBackup::Buffer> buffer;
    directory.WriteEnd(buffer);
    const std::string end = TakeBytes(buffer);
    const std::uint64_t centralSize = directory.GetTotalCentralDirectoriesSize();
    // Must hold before the reads below, which count from the end of the central headers.
    ASSERT_EQ(end.size(), centralSize + 56 + 20 + 22);

    const std::size_t zip64 = centralSize;
    EXPECT_EQ(ReadLittleEndian(end, zip64, 4), 0x06064B50u);
    // The record's size field leaves out the signature and itself: 56 - 12 = 44.
    EXPECT_EQ(ReadLittleEndian(end, zip64 + 4, 8), 44u);
    EXPECT_EQ(ReadLittleEndian(end, zip64 + 24, 8), c.sizes.size());
    EXPECT_EQ(ReadLittleEndian(end, zip64 + 32, 8), c.sizes.size());
    EXPECT_EQ(ReadLittleEndian(end, zip64 + 40, 8), centralSize);
    EXPECT_EQ(ReadLittleEndian(end, zip64 + 48, 8), offset);
    const std::size_t locator = zip64 + 56;
    EXPECT_EQ(ReadLittleEndian(end, locator, 4), 0x07064B50u);
    // The locator points at the ZIP64 end record, which directly follows the central directory.
    EXPECT_EQ(ReadLittleEndian(end, locator + 8, 8), offset + centralSize);
    EXPECT_EQ(ReadLittleEndian(end, locator + 16, 4), 1u);
    const std::size_t classic = locator + 20;
    EXPECT_EQ(ReadLittleEndian(end, classic, 4), 0x06054B50u);
    EXPECT_EQ(ReadLittleEndian(end, classic + 8, 2), c.countField);
    EXPECT_EQ(ReadLittleEndian(end, classic + 10, 2), c.countField);
    EXPECT_EQ(ReadLittleEndian(end, classic + 12, 4), centralSize);
    EXPECT_EQ(ReadLittleEndian(end, classic + 16, 4), c.offsetOverflows ? 0xFFFFFFFFu : offset);
  }
}

}  // namespace
}  // namespace ArchiveServer
