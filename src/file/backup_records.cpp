/*
 * Creates zeroed records sized by file type, leaving the remaining fields to the caller.
 */
#include "file/backup_records.h"

#include "file/file.h"

namespace BackupRecords {

std::vector<unsigned char> NewUnixInfoRecord(std::uint32_t type, std::uint16_t linkLength) {
  std::size_t size = kUnixInfoSize;
  if (type == kFileTypeCharDevice || type == kFileTypeBlockDevice) size = kUnixInfoDeviceSize;
  // A 3-unit target needs 24 + 2 * 3 = 30 bytes; other types ignore linkLength.
  if (type == kFileTypeSymLink) size = kUnixInfoLinkSize + 2 * std::size_t{linkLength};
  std::vector<unsigned char> record(size, 0);
  Store32(record.data(), static_cast<std::uint32_t>(size));
  Store32(record.data() + 4, type);
  return record;
}

}  // namespace BackupRecords
