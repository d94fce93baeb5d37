#include "file/crc32.h"

#include <immintrin.h>
#include <zlib.h>

namespace Common {
namespace {

// Below this the folding has not one full round of four lanes.
constexpr std::size_t kFoldingMinimum = 64;

// The folding constants of the reflected polynomial from Intel's "Fast CRC
// Computation for Generic Polynomials Using PCLMULQDQ Instruction": in each
// pair, the low one multiplies the lane's low quadword (its higher-degree
// half) and is x^(D+63) mod P, the high one multiplies the high quadword and
// is x^(D-1) mod P, both bit-reflected in 64 bits, for a distance D of 512
// bits (four lanes ahead) and of 128 bits (the next lane).
constexpr long long kFold512Low = 0x154442bd4;
constexpr long long kFold512High = 0x1c6e41596;
constexpr long long kFold128Low = 0x1751997d0;
constexpr long long kFold128High = 0x0ccaa009e;

#define VELTORA_CLMUL_TARGET __attribute__((target("sse2,pclmul")))

// `lane` carried D bits ahead and added to `next`, still congruent modulo P.
VELTORA_CLMUL_TARGET inline __m128i Fold(__m128i lane, __m128i next, __m128i constants) {
  const __m128i low = _mm_clmulepi64_si128(lane, constants, 0x00);
  const __m128i high = _mm_clmulepi64_si128(lane, constants, 0x11);
  return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

VELTORA_CLMUL_TARGET inline __m128i Load(const std::uint8_t* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

VELTORA_CLMUL_TARGET std::uint32_t FoldRuns(std::uint32_t crc, const std::uint8_t* at, std::size_t length) {
  // The register's start value is the inverted CRC so far, added to the
  // first four bytes.
  __m128i lane0 = _mm_xor_si128(Load(at), _mm_cvtsi32_si128(static_cast<int>(~crc)));
  __m128i lane1 = Load(at + 16);
  __m128i lane2 = Load(at + 32);
  __m128i lane3 = Load(at + 48);
  at += 64;
  length -= 64;
  const __m128i fold512 = _mm_set_epi64x(kFold512High, kFold512Low);
  while (length >= 64) {
    lane0 = Fold(lane0, Load(at), fold512);
    lane1 = Fold(lane1, Load(at + 16), fold512);
    lane2 = Fold(lane2, Load(at + 32), fold512);
    lane3 = Fold(lane3, Load(at + 48), fold512);
    at += 64;
    length -= 64;
  }
  const __m128i fold128 = _mm_set_epi64x(kFold128High, kFold128Low);
  lane0 = Fold(lane0, lane1, fold128);
  lane0 = Fold(lane0, lane2, fold128);
  lane0 = Fold(lane0, lane3, fold128);
  for (; length >= 16; at += 16, length -= 16) lane0 = Fold(lane0, Load(at), fold128);

  // The folded lane is a 16-byte message with the same remainder as all
  // bytes so far; zlib reduces it from a zero register (the inverted
  // start) and goes on with the last bytes.
  alignas(16) std::uint8_t folded[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(folded), lane0);
  const std::uint32_t sum = Crc32Portable(0xFFFFFFFFu, folded, sizeof folded);
  return Crc32Portable(sum, at, length);
}

#undef VELTORA_CLMUL_TARGET

}  // namespace

std::uint32_t Crc32Portable(std::uint32_t crc, const void* data, std::size_t length) {
  if (length == 0) return crc;
  return static_cast<std::uint32_t>(crc32_z(crc, static_cast<const Bytef*>(data), length));
}

bool Crc32HasFolding() {
  static const bool has = __builtin_cpu_supports("sse2") && __builtin_cpu_supports("pclmul");
  return has;
}

std::uint32_t Crc32Folding(std::uint32_t crc, const void* data, std::size_t length) {
  if (length < kFoldingMinimum) return Crc32Portable(crc, data, length);
  return FoldRuns(crc, static_cast<const std::uint8_t*>(data), length);
}

std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t length) {
  return Crc32HasFolding() ? Crc32Folding(crc, data, length) : Crc32Portable(crc, data, length);
}

}  // namespace Common
