/*
 * Holds each CRC-32 path that the processor supports to the values of zlib. Paths pairs the names
 * with callables and every test loops over that list, so a path the machine lacks is left out
 * instead of failing. The random input comes from fixed seeds, so a failing length, alignment or
 * piece size fails again on the next run.
 */
#include "file/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace Common {
namespace {

// zlib's crc32, the value every path must give.
std::uint32_t Reference(std::uint32_t crc, const std::uint8_t* data, std::size_t length) {
  return static_cast<std::uint32_t>(crc32_z(crc, data, length));
}

std::vector<std::uint8_t> RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::vector<std::uint8_t> bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(generator());
  return bytes;
}

using Path = std::function<std::uint32_t(std::uint32_t, const void*, std::size_t)>;

// Crc32 and every path this processor has, by name.
std::vector<std::pair<std::string, Path>> Paths() {
  std::vector<std::pair<std::string, Path>> paths = {{"Crc32", Crc32}};
  const std::pair<const char*, Crc32Path> named[] = {
      {"portable", Crc32Path::kPortable}, {"folding", Crc32Path::kFolding}, {"wide folding", Crc32Path::kWideFolding}};
  for (const auto& [name, path] : named) {
    if (!Crc32Supports(path)) continue;
    // The lambda copies `path` because it is called long after this loop has ended.
    paths.emplace_back(name, [path](std::uint32_t crc, const void* data, std::size_t length) {
      return Crc32Through(path, crc, data, length);
    });
  }
  return paths;
}

TEST(Crc32Test, KnownValues) {
  // The check value of CRC-32/ISO-HDLC and a run of zeros.
  const std::uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  // The nine digits are too short for folding and go to zlib on every path; 100 zeros reach the
  // four-lane folding but stay below the 256 bytes of the wide one.
  const std::vector<std::uint8_t> zeros(100, 0);
  for (const auto& [name, path] : Paths()) {
    EXPECT_EQ(path(0, digits, sizeof digits), 0xCBF43926u) << name;
    EXPECT_EQ(path(0, zeros.data(), zeros.size()), Reference(0, zeros.data(), zeros.size())) << name;
  }
}

TEST(Crc32Test, EveryLengthAndAlignmentMatchesZlib) {
  // The 64 spare bytes keep the longest run inside the buffer at the largest offset, 15.
  const std::vector<std::uint8_t> bytes = RandomBytes((1 << 20) + 64, 7);
  std::vector<std::size_t> lengths;
  // This range crosses the thresholds at 64 and 256 and covers several folding rounds with every
  // tail length between them.
  for (std::size_t length = 0; length <= 600; ++length) lengths.push_back(length);
  for (std::size_t length : {4095u, 4096u, 65536u + 13u, 1u << 20}) lengths.push_back(length);
  for (const auto& [name, path] : Paths()) {
    for (std::size_t length : lengths) {
      for (std::size_t alignment = 0; alignment < 16; ++alignment) {
        const std::uint8_t* start = bytes.data() + alignment;
        // A start value of 0 and a CRC so far.
        for (std::uint32_t crc : {0u, 0x9E3779B9u}) {
          ASSERT_EQ(path(crc, start, length), Reference(crc, start, length))
              << name << " length " << length << " alignment " << alignment << " start " << crc;
        }
      }
    }
  }
}

TEST(Crc32Test, ChainedPiecesMatchOneRun) {
  const std::vector<std::uint8_t> bytes = RandomBytes(3 * 65536 + 5, 11);
  const std::uint32_t whole = Reference(0, bytes.data(), bytes.size());
  // Odd piece sizes put each piece's start on another alignment and leave
  // tails of every length below a lane.
  for (std::size_t piece : {1u, 3u, 17u, 63u, 64u, 65u, 127u, 255u, 256u, 257u, 1000u, 4097u, 65535u}) {
    for (const auto& [name, path] : Paths()) {
      std::uint32_t crc = 0;
      for (std::size_t at = 0; at < bytes.size(); at += piece)
        crc = path(crc, bytes.data() + at, std::min(piece, bytes.size() - at));
      EXPECT_EQ(crc, whole) << name << " piece " << piece;
    }
  }
}

TEST(Crc32Test, NoBytesKeepTheCrc) {
  for (const auto& [name, path] : Paths()) {
    EXPECT_EQ(path(0, nullptr, 0), 0u) << name;
    // The expected value is a literal because zlib answers 0 for a null buffer; a nonzero start
    // shows that the path returns the CRC without asking zlib.
    EXPECT_EQ(path(0x12345678u, nullptr, 0), 0x12345678u) << name;
  }
}

}  // namespace
}  // namespace Common
