// A small 32-bit table hash for naming cached values (a name, not a check):
// per byte b, h = (h >> 8) ^ table[(h ^ b) & 0xFF], where table is the CRC-32C
// (Castagnoli) table with every entry XORed with 0x527D5351. No final
// inversion; the caller gives the start value.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Common {

std::uint32_t UpdateHash32(const void* data, std::size_t length, std::uint32_t hash);

}  // namespace Common
