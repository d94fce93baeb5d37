#include "bench/phone_journey/crc32.h"

#include <immintrin.h>
#include <zlib.h>

namespace PhoneJourney {
namespace {

// The folding constants of the reflected polynomial 0xEDB88320: x^(4*128+32)
// and x^(4*128-32) mod P for folding four lanes forward, the same for one
// lane, x^64 mod P, and P with its Barrett quotient.
alignas(16) constexpr std::uint64_t kFold4[] = {0x0154442BD4, 0x01C6E41596};
alignas(16) constexpr std::uint64_t kFold1[] = {0x01751997D0, 0x00CCAA009E};
alignas(16) constexpr std::uint64_t kFold64[] = {0x0163CD6124, 0};
alignas(16) constexpr std::uint64_t kBarrett[] = {0x01DB710641, 0x01F7011641};

// `lane` carried forward over the distance `constants` stand for (its two
// halves times the two constants), plus the 16 bytes `next` found there.
__attribute__((target("pclmul,sse4.1"))) __m128i FoldInto(__m128i lane, __m128i constants, __m128i next) {
  const __m128i low = _mm_clmulepi64_si128(lane, constants, 0x00);
  const __m128i high = _mm_clmulepi64_si128(lane, constants, 0x11);
  return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

// The CRC register (not inverted) after `size` bytes, a multiple of 16 of at
// least 64, starting from `crc`.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t Fold(std::uint32_t crc, const std::uint8_t* data,
                                                            std::size_t size) {
  const auto load = [](const std::uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
  __m128i lanes[4] = {_mm_xor_si128(load(data), _mm_cvtsi32_si128(static_cast<int>(crc))), load(data + 16),
                      load(data + 32), load(data + 48)};
  data += 64;
  size -= 64;
  const __m128i fold4 = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold4));
  for (; size >= 64; data += 64, size -= 64)
    for (int i = 0; i < 4; ++i) lanes[i] = FoldInto(lanes[i], fold4, load(data + 16 * i));
  const __m128i fold1 = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold1));
  __m128i x = lanes[0];
  for (int i = 1; i < 4; ++i) x = FoldInto(x, fold1, lanes[i]);
  for (; size >= 16; data += 16, size -= 16) x = FoldInto(x, fold1, load(data));
  // 128 bits to 64, then the Barrett reduction to 32.
  const __m128i mask32 = _mm_setr_epi32(~0, 0, ~0, 0);
  x = _mm_xor_si128(_mm_srli_si128(x, 8), _mm_clmulepi64_si128(x, fold1, 0x10));
  const __m128i fold64 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kFold64));
  x = _mm_xor_si128(_mm_srli_si128(x, 4), _mm_clmulepi64_si128(_mm_and_si128(x, mask32), fold64, 0x00));
  const __m128i barrett = _mm_load_si128(reinterpret_cast<const __m128i*>(kBarrett));
  const __m128i quotient = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x, mask32), barrett, 0x10), mask32);
  x = _mm_xor_si128(x, _mm_clmulepi64_si128(quotient, barrett, 0x00));
  return static_cast<std::uint32_t>(_mm_extract_epi32(x, 1));
}

}  // namespace

std::uint32_t Crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
  static const bool folding = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  if (folding && size >= 64) {
    const std::size_t folded = size & ~std::size_t{15};
    crc = ~Fold(~crc, data, folded);
    data += folded;
    size -= folded;
  }
  return static_cast<std::uint32_t>(crc32_z(crc, data, size));
}

}  // namespace PhoneJourney
