/*
 * Folds bytes into a running 32-bit value through a constant table. Passing one result in as the
 * next start value hashes split data like one block.
 */
#include "common/table_hash.h"

#include <array>

namespace Common {
namespace {

constexpr std::array<std::uint32_t, 256> MakeTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    // Entry 0 is therefore not 0, so a zero byte changes even a hash of 0.
    table[i] = c ^ 0x527D5351u;
  }
  return table;
}

// Built by the compiler: constant data.
constexpr std::array<std::uint32_t, 256> kTable = MakeTable();

}  // namespace

std::uint32_t UpdateHash32(const void* data, std::size_t length, std::uint32_t hash) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < length; ++i) hash = (hash >> 8) ^ kTable[(hash ^ bytes[i]) & 0xFF];
  return hash;
}

}  // namespace Common
