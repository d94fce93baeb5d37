/*
 * Checks GUID text, shape and generation, and the random-byte and table-hash functions as well.
 * Text tests start from the fixed GUID of Sequence, whose bytes all differ, so a swapped byte
 * shows. The reading loop of FillRandomBytes is driven by scripted sources passed in place of the
 * kernel's, which makes interruptions, short reads and failure repeatable.
 */
#include "common/guid.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "common/random_bytes.h"
#include "common/table_hash.h"

namespace Common {
namespace {

Guid Sequence() {
  Guid guid;
  // Gives 00, 11, 22 up to FF; 15 * 0x11 is 255, which just fits a byte.
  for (int i = 0; i < 16; ++i) guid.bytes[i] = static_cast<std::uint8_t>(i * 0x11);
  return guid;
}

TEST(GuidTest, TextFormBothWays) {
  const Guid guid = Sequence();
  // The first three groups show their bytes reversed, as little-endian numbers (00 11 22 33 as
  // 33221100); the last eight bytes keep their order.
  EXPECT_EQ(GuidToString(guid), "33221100-5544-7766-8899-AABBCCDDEEFF");
  EXPECT_EQ(GuidToWideString(guid), u"33221100-5544-7766-8899-AABBCCDDEEFF");

  Guid read;
  ASSERT_TRUE(StringToGuid(read, "33221100-5544-7766-8899-AABBCCDDEEFF"));
  EXPECT_EQ(read, guid);
  // As lenient as sscanf: lower case, leading blanks, trailing text.
  Guid lenient;
  ASSERT_TRUE(StringToGuid(lenient, "  33221100-5544-7766-8899-aabbccddeeff}junk"));
  EXPECT_EQ(lenient, guid);

  // Starts with known bytes so that a failed read that stored some of its fields would be noticed.
  Guid untouched = Sequence();
  EXPECT_FALSE(StringToGuid(untouched, "33221100-5544-7766-8899-AABBCCDDEE"));  // 10 of 11 fields
  EXPECT_FALSE(StringToGuid(untouched, "{33221100-5544-7766-8899-AABBCCDDEEFF}"));
  EXPECT_FALSE(StringToGuid(untouched, ""));
  EXPECT_FALSE(StringToGuid(untouched, nullptr));
  EXPECT_EQ(untouched, guid);
}

TEST(GuidTest, IsGuidStringShapes) {
  struct Case {
    const char* text;
    bool guid;
  };
  // Besides wrong lengths and braces, the cases include a hyphen one place early, which fails at
  // index 7, and a two-byte UTF-8 letter that keeps the length at 36 but is not ASCII.
  const Case cases[] = {
      {"33221100-5544-7766-8899-AABBCCDDEEFF", true},
      {"33221100 5544 7766-8899 AABBCCDDEEFF", true},
      {"{33221100-5544-7766-8899-AABBCCDDEEFF}", true},
      {"ZZZZZZZZ-ZZZZ-ZZZZ-ZZZZ-zzzzzzzzzzzz", true},
      {"33221100-5544-7766-8899-AABBCCDDEEF", false},
      {"33221100-5544-7766-8899-AABBCCDDEEFF0", false},
      {"{33221100-5544-7766-8899-AABBCCDDEEFF", false},
      {"{33221100-5544-7766-8899-AABBCCDDEEFF)", false},
      {"33221100_5544-7766-8899-AABBCCDDEEFF", false},
      {"3322110-05544-7766-8899-AABBCCDDEEFF", false},
      {"33221100-5544-7766-8899-AABBCCDDEE\xC3\xA9", false},
      {"", false},
      {nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsGuidString(c.text), c.guid) << (c.text ? c.text : "null");
}

TEST(GuidTest, GeneratedGuidsAreVersionFourAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    Guid guid;
    ASSERT_TRUE(GenerateGuid(guid, 0));
    const std::string text = GuidToString(guid);
    ASSERT_EQ(text.size(), 36u);
    EXPECT_TRUE(IsGuidString(text.c_str()));
    // Index 14 opens the third group, which holds the version; index 19 opens the fourth, which
    // holds the variant.
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
    EXPECT_EQ(text.find_first_of("abcdef"), std::string::npos) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 200u);

  Guid untouched = Sequence();
  EXPECT_FALSE(GenerateGuid(untouched, 1));
  EXPECT_EQ(untouched, Sequence());
}

TEST(RandomBytesTest, KernelSource) {
  // Asking for no bytes succeeds even without a buffer.
  EXPECT_TRUE(GenerateRandomBytes(nullptr, 0, false));
  std::uint8_t a[64] = {}, b[64] = {};
  ASSERT_TRUE(GenerateRandomBytes(a, sizeof a, false));
  ASSERT_TRUE(GenerateRandomBytes(b, sizeof b, true));
  // Two equal runs of 64 random bytes are too unlikely to make this test fail by chance.
  EXPECT_NE(std::string(a, a + 64), std::string(b, b + 64));
}

// A scripted source: an interruption, a short read, then the rest.
int g_calls = 0;
ssize_t InterruptedThenShort(void* buffer, std::size_t size, unsigned) {
  ++g_calls;
  if (g_calls == 1) {
    errno = EINTR;
    return -1;
  }
  const std::size_t n = g_calls == 2 ? std::min<std::size_t>(size, 3) : size;
  // Fills with 0xA0 plus the call number, so each byte tells which call delivered it.
  std::memset(buffer, 0xA0 + g_calls, n);
  return static_cast<ssize_t>(n);
}

ssize_t Unavailable(void*, std::size_t, unsigned) {
  errno = ENOSYS;
  return -1;
}

TEST(RandomBytesTest, ReadingLoopRetriesAndFailsWithoutFallback) {
  std::uint8_t buffer[8] = {};
  // The script depends on the call number, so it has to start from zero.
  g_calls = 0;
  ASSERT_TRUE(FillRandomBytes(buffer, sizeof buffer, 0, InterruptedThenShort));
  // One interrupted call, one that gives 3 bytes and one for the remaining 5; the second must
  // continue at index 3 rather than start over.
  EXPECT_EQ(g_calls, 3);
  EXPECT_EQ(buffer[0], 0xA2);
  EXPECT_EQ(buffer[2], 0xA2);
  EXPECT_EQ(buffer[3], 0xA3);
  EXPECT_EQ(buffer[7], 0xA3);

  std::uint8_t kept[4] = {1, 2, 3, 4};
  // ENOSYS, unlike EINTR, ends the loop with failure.
  EXPECT_FALSE(FillRandomBytes(kept, sizeof kept, 0, Unavailable));
  EXPECT_EQ(kept[0], 1);  // no bytes from any other source
  EXPECT_EQ(kept[3], 4);
}

TEST(TableHashTest, CastagnoliTableWithMask) {
  const std::uint8_t bytes[] = {0x00, 0x01, 0xFF};
  // With no bytes to hash, the start value comes back unchanged.
  EXPECT_EQ(UpdateHash32(bytes, 0, 0x225B1767u), 0x225B1767u);
  // One byte from a zero start reads one table entry: CRC-32C entry ^ 0x527D5351.
  EXPECT_EQ(UpdateHash32(&bytes[0], 1, 0), 0x527D5351u);
  EXPECT_EQ(UpdateHash32(&bytes[1], 1, 0), 0xF26B8303u ^ 0x527D5351u);
  EXPECT_EQ(UpdateHash32(&bytes[2], 1, 0), 0xAD7D5351u ^ 0x527D5351u);
  // Hashing in pieces equals hashing at once.
  const std::string text = "account/user@example.com";
  const std::uint32_t whole = UpdateHash32(text.data(), text.size(), 0x225B1767u);
  // The hash of the first 7 bytes serves as the start value for the rest, so callers can feed data
  // in pieces.
  EXPECT_EQ(UpdateHash32(text.data() + 7, text.size() - 7, UpdateHash32(text.data(), 7, 0x225B1767u)), whole);
  // Same length, with only the last letter different.
  EXPECT_NE(UpdateHash32("account/user@example.con", text.size(), 0x225B1767u), whole);
}

}  // namespace
}  // namespace Common
