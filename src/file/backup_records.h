// The byte layouts of the backup streams: little-endian integers without
// padding. A UnixInfoRecord holds size, type, uid, gid and mode (u32 each),
// then for character and block devices the major and minor number (u32
// each), or for a symbolic link the length L of its target (u16), the target
// as L UTF-16 units and a UTF-16 NUL. An XattrRecord holds the name size (u16,
// NUL included), the value size (u64), the name with its NUL and the value. A
// Win32 backup stream is a sequence of 20-byte headers (id u32, attributes
// u32, size u64, name size u32), each followed by its name and its body; the
// body of a sparse block starts with the u64 file offset of its data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace BackupRecords {

inline void Store16(unsigned char* p, std::uint16_t value) {
  p[0] = static_cast<unsigned char>(value);
  p[1] = static_cast<unsigned char>(value >> 8);
}
inline void Store32(unsigned char* p, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}
inline void Store64(unsigned char* p, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}
inline std::uint16_t Load16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
inline std::uint32_t Load32(const unsigned char* p) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | p[i];
  return value;
}
inline std::uint64_t Load64(const unsigned char* p) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

// UnixInfoRecord.
inline constexpr std::size_t kUnixInfoSize = 20;        // every type
inline constexpr std::size_t kUnixInfoDeviceSize = 28;  // with major and minor
inline constexpr std::size_t kUnixInfoLinkSize = 24;    // with L and the NUL, before the L units
inline constexpr std::size_t kUnixInfoUid = 8;
inline constexpr std::size_t kUnixInfoGid = 12;
inline constexpr std::size_t kUnixInfoMode = 16;
inline constexpr std::size_t kUnixInfoMajor = 20;
inline constexpr std::size_t kUnixInfoMinor = 24;
inline constexpr std::size_t kUnixInfoLinkLength = 20;
inline constexpr std::size_t kUnixInfoLinkText = 22;
// The largest part after the first 20 bytes that a valid record can have:
// a link target of 65535 units (the most that L counts) with L and the NUL.
inline constexpr std::size_t kUnixInfoMaxTail = kUnixInfoLinkSize - kUnixInfoSize + 2 * 0xFFFF;

// A zeroed record with room for what `type` needs (`linkLength` target units
// for a symbolic link), its size and type fields filled.
std::vector<unsigned char> NewUnixInfoRecord(std::uint32_t type, std::uint16_t linkLength);

// XattrRecord: the two size fields before the name.
inline constexpr std::size_t kXattrHeaderSize = 10;

// Win32 backup stream.
inline constexpr std::size_t kWin32HeaderSize = 20;
inline constexpr std::uint32_t kWin32DataStream = 1;
inline constexpr std::uint32_t kWin32SparseBlock = 9;
struct Win32StreamHeader {
  std::uint32_t id = 0;
  std::uint32_t attributes = 0;
  std::uint64_t size = 0;
  std::uint32_t nameSize = 0;
};
inline Win32StreamHeader ParseWin32StreamHeader(const unsigned char* p) {
  return {Load32(p), Load32(p + 4), Load64(p + 8), Load32(p + 16)};
}

}  // namespace BackupRecords
