// Test helper: builds ZIP archives in memory, stored or deflated, with knobs
// for the faults the reader must notice.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ZipTest {

using Bytes = std::vector<unsigned char>;

// One entry for Build. The data is given uncompressed; a method other than 8 stores it unchanged
// under that method number, which lets a test name a method the reader refuses.
struct ZipEntrySpec {
  std::string name;
  std::string data;
  std::uint16_t method = 8;  // 0 stored, 8 deflated, anything else as given
  std::uint16_t flags = 0;
  // Build does not set the flag itself: the caller puts 0x0008 into flags. Without it the reader
  // compares the zeros with the directory and reports a damaged entry.
  bool zeroLocalSizes = false;  // local CRC and sizes 0 (with flag bit 3)
};

inline void Put16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<unsigned char>(v));
  b.push_back(static_cast<unsigned char>(v >> 8));
}
// Low half first, so 0x04034b50 comes out as the bytes 50 4B 03 04.
inline void Put32(Bytes& b, std::uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}

inline std::string RawDeflate(const std::string& data) {
  z_stream s{};
  // Negative window bits give a raw deflate stream without zlib header and checksum, the form that
  // ZIP entries hold.
  deflateInit2(&s, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // Room for the worst case, so that the single deflate call with Z_FINISH can complete; the
  // string is cut to total_out afterwards.
  std::string out(deflateBound(&s, data.size()) + 16, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// The archive's bytes. `prefix` bytes come first (the offsets stay relative
// to the archive's start), `trailer` bytes after the end record.
inline Bytes Build(const std::vector<ZipEntrySpec>& entries, std::size_t prefix = 0, std::size_t trailer = 0) {
  Bytes out(prefix, 0xAB);
  Bytes directory;
  for (const ZipEntrySpec& e : entries) {
    const std::string payload = e.method == 8 ? RawDeflate(e.data) : e.data;
    // The checksum covers the uncompressed data, whatever the method.
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    // Taken before the header is written. With a prefix of 10, a stored first entry with a 1-byte
    // name and 3 data bytes has offset 0, the second 30 + 1 + 3 = 34.
    const auto offset = static_cast<std::uint32_t>(out.size() - prefix);
    Put32(out, 0x04034b50);
    Put16(out, 20);
    Put16(out, e.flags);
    Put16(out, e.method);
    Put32(out, 0);
    Put32(out, e.zeroLocalSizes ? 0 : crc);
    Put32(out, e.zeroLocalSizes ? 0 : static_cast<std::uint32_t>(payload.size()));
    Put32(out, e.zeroLocalSizes ? 0 : static_cast<std::uint32_t>(e.data.size()));
    Put16(out, static_cast<std::uint32_t>(e.name.size()));
    Put16(out, 0);
    out.insert(out.end(), e.name.begin(), e.name.end());
    out.insert(out.end(), payload.begin(), payload.end());

    // The directory gets the real checksum and sizes even when the local header holds zeros. It is
    // gathered apart because it has to follow the last entry.
    Put32(directory, 0x02014b50);
    Put16(directory, 20);
    Put16(directory, 20);
    Put16(directory, e.flags);
    Put16(directory, e.method);
    Put32(directory, 0);
    Put32(directory, crc);
    Put32(directory, static_cast<std::uint32_t>(payload.size()));
    Put32(directory, static_cast<std::uint32_t>(e.data.size()));
    Put16(directory, static_cast<std::uint32_t>(e.name.size()));
    Put16(directory, 0);
    Put16(directory, 0);
    Put16(directory, 0);
    Put16(directory, 0);
    Put32(directory, 0);
    Put32(directory, offset);
    directory.insert(directory.end(), e.name.begin(), e.name.end());
  }
  const auto directoryOffset = static_cast<std::uint32_t>(out.size() - prefix);
  out.insert(out.end(), directory.begin(), directory.end());
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<std::uint32_t>(entries.size()));
  Put16(out, static_cast<std::uint32_t>(entries.size()));
  Put32(out, static_cast<std::uint32_t>(directory.size()));
  Put32(out, directoryOffset);
  // The comment length stays 0 even with a trailer, so those bytes are not declared as a comment.
  Put16(out, 0);
  out.insert(out.end(), trailer, 0xCD);
  return out;
}

}  // namespace ZipTest
