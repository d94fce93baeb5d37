// The CRC-32 of ZIP and gzip: the reflected polynomial 0x04C11DB7 with the
// register inverted before and after, exactly as zlib's crc32 computes it.
// Runs chain: Crc32(Crc32(0, a), b) == Crc32(0, a followed by b), and a run
// of no bytes answers `crc` unchanged.
//
// Crc32 folds the data with carry-less multiplication (PCLMULQDQ, four lanes
// of 16 bytes) where the processor has it, chosen once at run time, and
// hands short runs and other processors to zlib. Every path gives the same
// value for the same bytes; the two paths are declared here so that tests can
// compare them. Thread-safe, no state.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Common {

[[nodiscard]] std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t length);

// zlib's crc32 over any length.
[[nodiscard]] std::uint32_t Crc32Portable(std::uint32_t crc, const void* data, std::size_t length);

// Whether this processor has the carry-less multiply path.
[[nodiscard]] bool Crc32HasFolding();
// The carry-less multiply path; call only where Crc32HasFolding answers true.
[[nodiscard]] std::uint32_t Crc32Folding(std::uint32_t crc, const void* data, std::size_t length);

}  // namespace Common
