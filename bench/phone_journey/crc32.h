// The CRC-32 of ZIP, the same values as zlib's crc32 and chained the same way:
// Crc32(Crc32(0, a), b) == Crc32(0, a followed by b). Runs of 64 bytes or more
// are folded with carry-less multiplication (four lanes of 16 bytes,
// PCLMULQDQ) where the processor has it, several times zlib's speed; the rest
// of a run, and every run on other processors, goes to zlib. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace PhoneJourney {

[[nodiscard]] std::uint32_t Crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t size);

}  // namespace PhoneJourney
