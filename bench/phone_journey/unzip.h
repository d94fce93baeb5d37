// Unpacks a ZIP stream as it arrives, as a phone unpacks the server's
// downloads: entries stored (method 0) with general-purpose flag bit 3, their
// CRC-32 and sizes in a data descriptor behind the data. Each entry's bytes go
// straight into `folder`/unzipped/NAME, where NAME is the entry's name with "~"
// appended while an earlier entry took it.
//
// A stored entry with bit 3 has no length up front: it ends at the first
// descriptor signature whose CRC-32 and sizes equal the CRC-32 and count of the
// bytes before it (8-byte sizes where the entry's size or its local header's
// offset needs ZIP64, 4-byte ones otherwise). After the last entry the central
// directory, the ZIP64 end record and locator where present and the end record
// are read and checked against what was unpacked: the same names in the same
// order, CRC-32s, sizes, offsets and counts, and nothing after the end record.
// Any malformed record, unsupported entry, name leaving the folder, mismatch,
// early end or trailing byte throws std::runtime_error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace PhoneJourney {

// Reads up to `size` bytes of the stream into `into`; gives their count, 0 at its end.
using StreamReader = std::function<std::size_t(std::uint8_t* into, std::size_t size)>;

void UnzipStream(const StreamReader& read, const std::string& folder);

}  // namespace PhoneJourney
