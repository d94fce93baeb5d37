#include "file/crc32.h"

#include <immintrin.h>
#include <zlib.h>

namespace Common {
namespace {

// Below these the folding has not one full round of its lanes.
constexpr std::size_t kFoldingMinimum = 64;
constexpr std::size_t kWideFoldingMinimum = 256;

// The folding constants of the reflected polynomial after Intel's "Fast CRC
// Computation for Generic Polynomials Using PCLMULQDQ Instruction": in each
// pair, the low one multiplies a lane's low quadword (its higher-degree half)
// and is x^(D+63) mod P, the high one multiplies the high quadword and is
// x^(D-1) mod P, both bit-reflected in 64 bits, for a distance D of 1024 bits
// (eight lanes ahead), 512 bits (four lanes) and 128 bits (the next lane).
constexpr long long kFold1024Low = 0x1e88ef372;
constexpr long long kFold1024High = 0x14a7fe880;
constexpr long long kFold512Low = 0x154442bd4;
constexpr long long kFold512High = 0x1c6e41596;
constexpr long long kFold128Low = 0x1751997d0;
constexpr long long kFold128High = 0x0ccaa009e;

std::uint32_t Portable(std::uint32_t crc, const void* data, std::size_t length) {
  if (length == 0) return crc;
  return static_cast<std::uint32_t>(crc32_z(crc, static_cast<const Bytef*>(data), length));
}

#define VELTORA_CLMUL_TARGET __attribute__((target("sse2,pclmul")))
#define VELTORA_WIDE_CLMUL_TARGET __attribute__((target("sse2,pclmul,avx2,vpclmulqdq")))

// `lane` carried D bits ahead and added to `next`, still congruent modulo P.
VELTORA_CLMUL_TARGET inline __m128i Fold(__m128i lane, __m128i next, __m128i constants) {
  const __m128i low = _mm_clmulepi64_si128(lane, constants, 0x00);
  const __m128i high = _mm_clmulepi64_si128(lane, constants, 0x11);
  return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

VELTORA_CLMUL_TARGET inline __m128i Load(const std::uint8_t* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// The register's start value, the inverted CRC so far, added to the first
// four bytes.
VELTORA_CLMUL_TARGET inline __m128i Start(std::uint32_t crc) { return _mm_cvtsi32_si128(static_cast<int>(~crc)); }

// Folds the 16-byte blocks that follow `lane` into it and reduces the rest:
// the folded lane is a 16-byte message with the same remainder as all bytes
// so far, which zlib reduces from a zero register (the inverted start) and
// goes on with the last bytes.
VELTORA_CLMUL_TARGET std::uint32_t FinishLane(__m128i lane, const std::uint8_t* at, std::size_t length) {
  const __m128i fold128 = _mm_set_epi64x(kFold128High, kFold128Low);
  for (; length >= 16; at += 16, length -= 16) lane = Fold(lane, Load(at), fold128);
  alignas(16) std::uint8_t folded[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(folded), lane);
  return Portable(Portable(0xFFFFFFFFu, folded, sizeof folded), at, length);
}

// Four 128-bit lanes, 64 bytes a round; `length` >= kFoldingMinimum.
VELTORA_CLMUL_TARGET std::uint32_t FoldRuns(std::uint32_t crc, const std::uint8_t* at, std::size_t length) {
  __m128i lane0 = _mm_xor_si128(Load(at), Start(crc));
  __m128i lane1 = Load(at + 16);
  __m128i lane2 = Load(at + 32);
  __m128i lane3 = Load(at + 48);
  at += 64;
  length -= 64;
  const __m128i fold512 = _mm_set_epi64x(kFold512High, kFold512Low);
  for (; length >= 64; at += 64, length -= 64) {
    lane0 = Fold(lane0, Load(at), fold512);
    lane1 = Fold(lane1, Load(at + 16), fold512);
    lane2 = Fold(lane2, Load(at + 32), fold512);
    lane3 = Fold(lane3, Load(at + 48), fold512);
  }
  const __m128i fold128 = _mm_set_epi64x(kFold128High, kFold128Low);
  lane0 = Fold(lane0, lane1, fold128);
  lane0 = Fold(lane0, lane2, fold128);
  lane0 = Fold(lane0, lane3, fold128);
  return FinishLane(lane0, at, length);
}

VELTORA_WIDE_CLMUL_TARGET inline __m256i WideFold(__m256i lanes, __m256i next, __m256i constants) {
  const __m256i low = _mm256_clmulepi64_epi128(lanes, constants, 0x00);
  const __m256i high = _mm256_clmulepi64_epi128(lanes, constants, 0x11);
  return _mm256_xor_si256(_mm256_xor_si256(low, high), next);
}

VELTORA_WIDE_CLMUL_TARGET inline __m256i WideLoad(const std::uint8_t* at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

// Eight 128-bit lanes in four 256-bit registers, 128 bytes a round; `length`
// >= kWideFoldingMinimum.
VELTORA_WIDE_CLMUL_TARGET std::uint32_t WideFoldRuns(std::uint32_t crc, const std::uint8_t* at, std::size_t length) {
  __m256i lanes0 = _mm256_xor_si256(WideLoad(at), _mm256_zextsi128_si256(Start(crc)));
  __m256i lanes1 = WideLoad(at + 32);
  __m256i lanes2 = WideLoad(at + 64);
  __m256i lanes3 = WideLoad(at + 96);
  at += 128;
  length -= 128;
  const __m256i fold1024 = _mm256_set_epi64x(kFold1024High, kFold1024Low, kFold1024High, kFold1024Low);
  for (; length >= 128; at += 128, length -= 128) {
    lanes0 = WideFold(lanes0, WideLoad(at), fold1024);
    lanes1 = WideFold(lanes1, WideLoad(at + 32), fold1024);
    lanes2 = WideFold(lanes2, WideLoad(at + 64), fold1024);
    lanes3 = WideFold(lanes3, WideLoad(at + 96), fold1024);
  }
  // The eight lanes in the order of their bytes, folded into the first.
  const __m128i fold128 = _mm_set_epi64x(kFold128High, kFold128Low);
  __m128i lane = _mm256_castsi256_si128(lanes0);
  lane = Fold(lane, _mm256_extracti128_si256(lanes0, 1), fold128);
  const __m256i later[] = {lanes1, lanes2, lanes3};
  for (const __m256i& pair : later) {
    lane = Fold(lane, _mm256_castsi256_si128(pair), fold128);
    lane = Fold(lane, _mm256_extracti128_si256(pair, 1), fold128);
  }
  return FinishLane(lane, at, length);
}

#undef VELTORA_CLMUL_TARGET
#undef VELTORA_WIDE_CLMUL_TARGET

// The best path of this processor, found once.
Crc32Path BestPath() {
  static const Crc32Path best = Crc32Supports(Crc32Path::kWideFolding) ? Crc32Path::kWideFolding
                                : Crc32Supports(Crc32Path::kFolding)   ? Crc32Path::kFolding
                                                                       : Crc32Path::kPortable;
  return best;
}

}  // namespace

bool Crc32Supports(Crc32Path path) {
  switch (path) {
    case Crc32Path::kPortable: return true;
    case Crc32Path::kFolding: return __builtin_cpu_supports("sse2") && __builtin_cpu_supports("pclmul");
    case Crc32Path::kWideFolding:
      return Crc32Supports(Crc32Path::kFolding) && __builtin_cpu_supports("avx2") &&
             __builtin_cpu_supports("vpclmulqdq");
  }
  return false;
}

std::uint32_t Crc32Through(Crc32Path path, std::uint32_t crc, const void* data, std::size_t length) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  if (path == Crc32Path::kWideFolding && length >= kWideFoldingMinimum) return WideFoldRuns(crc, bytes, length);
  if (path != Crc32Path::kPortable && length >= kFoldingMinimum) return FoldRuns(crc, bytes, length);
  return Portable(crc, data, length);
}

std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t length) {
  return Crc32Through(BestPath(), crc, data, length);
}

}  // namespace Common
