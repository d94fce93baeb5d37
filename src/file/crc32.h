// The CRC-32 of ZIP and gzip: the reflected polynomial 0x04C11DB7 with the
// register inverted before and after, exactly as zlib's crc32 computes it.
// Runs chain: Crc32(Crc32(0, a), b) == Crc32(0, a followed by b), and a run
// of no bytes answers `crc` unchanged.
//
// Crc32 folds the data with carry-less multiplication where the processor
// has it, chosen once at run time: eight lanes of 16 bytes in 256-bit
// registers (VPCLMULQDQ with AVX2), else four lanes in 128-bit ones
// (PCLMULQDQ); short runs and other processors go to zlib. Every path gives
// the same value for the same bytes; the paths are named here so that tests
// can run each one the processor has. Thread-safe, no state.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Common {

[[nodiscard]] std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t length);

enum class Crc32Path { kPortable, kFolding, kWideFolding };

// Whether this processor has `path` (kPortable always).
[[nodiscard]] bool Crc32Supports(Crc32Path path);
// Crc32 through `path`, which the processor must support.
[[nodiscard]] std::uint32_t Crc32Through(Crc32Path path, std::uint32_t crc, const void* data, std::size_t length);

}  // namespace Common
