/*
 * Checks the plain digest against known vectors and the salted one against hashes in their usual
 * text form, which CryptEncoding builds from the raw bytes. The crypt tests share a layout: a
 * 20-byte buffer whose first 4 bytes hold the salt on entry and whose other 16 receive the digest.
 */
#include "common/md5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace Common {
namespace {

std::string Hex(const std::uint8_t* bytes, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

TEST(Md5Test, Rfc1321Vectors) {
  struct Case {
    const char* text;
    const char* digest;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  // One object serves all cases, so a Finish that left state behind would spoil the next digest.
  Md5 md5;
  for (const auto& c : cases) {
    // In two pieces, to cross the block buffer.
    const std::size_t half = std::strlen(c.text) / 2;
    // The 80-character text goes in as 40 and 40, so the second piece completes a 64-byte block
    // and leaves 16 bytes over. For the empty text both lengths are 0.
    md5.Update(c.text, half);
    md5.Update(c.text + half, std::strlen(c.text) - half);
    const auto digest = md5.Finish();  // also starts the next message
    EXPECT_EQ(Hex(digest.data(), digest.size()), c.digest) << c.text;
  }
}

// The published scheme's 22-character encoding of the 16 raw bytes.
std::string CryptEncoding(const std::uint8_t* r) {
  static const char alphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string out;
  auto put = [&](std::uint32_t v, int n) {
    for (; n > 0; --n, v >>= 6) out.push_back(alphabet[v & 0x3F]);
  };
  // Five groups of 3 bytes give 4 characters each, lowest 6 bits first. Byte 11 is left over and
  // gives 2 more, which makes 22.
  const int groups[5][3] = {{0, 6, 12}, {1, 7, 13}, {2, 8, 14}, {3, 9, 15}, {4, 10, 5}};
  for (const auto& g : groups) put(static_cast<std::uint32_t>(r[g[0]] << 16 | r[g[1]] << 8 | r[g[2]]), 4);
  put(r[11], 2);
  return out;
}

TEST(Md5CryptTest, AgreesWithPublishedSchemeForPrintableSalts) {
  // Hashes made by `openssl passwd -1 -salt <salt> <data>`.
  struct Case {
    const char* salt;
    const char* data;
    const char* hash;
  };
  // The data lengths exercise the step that repeats the first digest: 0, below 16, 17 (a whole
  // digest and 1 byte) and 48 (three whole digests).
  const Case cases[] = {
      {"xY7.", "", "95n5Ksi3gFrEire6wvaqx."},
      {"xY7.", "a", "U6s3ozNAqZcBofuql7d2o1"},
      {"xY7.", "password", ".iPWiwVxa6cHn/K1aZtpH1"},
      {"xY7.", "0123456789abcdefX", "uDRDwWGxSLCUWisgjKAx31"},
      {"xY7.", "a much longer password text that exceeds sixteen", "ff9XQOYD2LKUuLCWJyR4y8"},
      {"abcd", "password", "ABCZyXWKDLlEeP/khzlNV5"},
  };
  for (const auto& c : cases) {
    std::uint8_t buffer[20] = {};
    std::memcpy(buffer, c.salt, 4);
    Md5Crypt(buffer, c.data, static_cast<int>(std::strlen(c.data)));
    EXPECT_EQ(CryptEncoding(buffer + 4), c.hash) << c.data;
    EXPECT_EQ(std::memcmp(buffer, c.salt, 4), 0);  // the salt stays
  }
}

TEST(Md5CryptTest, DeterministicAndSaltSensitiveOverAnyBytes) {
  const std::uint8_t data[] = {'u', 0, 's', 'e', 'r', 0xFF, 2};
  // The salts are raw bytes here: four zeros, and for `salted` a last byte of 1.
  std::uint8_t first[20] = {}, second[20] = {}, salted[20] = {0, 0, 0, 1};
  Md5Crypt(first, data, sizeof data);
  Md5Crypt(second, data, sizeof data);
  Md5Crypt(salted, data, sizeof data);
  EXPECT_EQ(Hex(first, 20), Hex(second, 20));
  EXPECT_NE(Hex(first + 4, 16), Hex(salted + 4, 16));
  std::uint8_t shorter[20] = {};
  Md5Crypt(shorter, data, 1);  // the zero byte and what follows change the digest
  EXPECT_NE(Hex(first + 4, 16), Hex(shorter + 4, 16));
  EXPECT_EQ(Hex(first, 4), "00000000");
}

}  // namespace
}  // namespace Common
