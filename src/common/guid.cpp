/*
 * Converts GUIDs between their 16 stored bytes, their numbers and their text, and makes random
 * ones. The accessors build the numbers byte by byte, so the layout does not depend on the host's
 * byte order. Printing and scanning share one format string, which keeps both directions in step.
 * GenerateGuid and StringToGuid write to the caller's GUID only once they have succeeded.
 */
#include "common/guid.h"

#include <cstdio>
#include <cstring>

#include "common/random_bytes.h"
#include "common/safe_assert.h"
#include "common/utf8.h"

namespace Common {

std::uint32_t Guid::Data1() const {
  // Bytes 00 11 22 33 give 0x33221100. The casts keep a top byte of 0x80 or more from being
  // shifted into the sign bit of an int.
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}
std::uint16_t Guid::Data2() const { return static_cast<std::uint16_t>(bytes[4] | bytes[5] << 8); }
std::uint16_t Guid::Data3() const { return static_cast<std::uint16_t>(bytes[6] | bytes[7] << 8); }

void Guid::SetData1(std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void Guid::SetData2(std::uint16_t value) {
  bytes[4] = static_cast<std::uint8_t>(value);
  bytes[5] = static_cast<std::uint8_t>(value >> 8);
}
void Guid::SetData3(std::uint16_t value) {
  bytes[6] = static_cast<std::uint8_t>(value);
  bytes[7] = static_cast<std::uint8_t>(value >> 8);
}

namespace {
constexpr const char* kGuidFormat = "%08X-%04hX-%04hX-%02X%02X-%02X%02X%02X%02X%02X%02X";
}

bool GenerateGuid(Guid& guid, int flag) {
  if (flag != 0) {
    SafeAssertFailed("false", __FILE__, __LINE__);
    return false;
  }
  Guid fresh;
  if (!GenerateRandomBytes(fresh.bytes.data(), fresh.bytes.size(), false)) return false;
  // Sets the top two bits to 10, the variant, so the fourth text group starts with 8, 9, A or B.
  fresh.bytes[8] = static_cast<std::uint8_t>((fresh.bytes[8] & 0x3F) | 0x80);
  // Puts version 4 in the top four bits: 0x7766 becomes 0x4766.
  fresh.SetData3(static_cast<std::uint16_t>((fresh.Data3() & 0x0FFF) | 0x4000));
  guid = fresh;
  return true;
}

std::string GuidToString(const Guid& guid) {
  char text[40];
  const auto& b = guid.bytes;
  std::snprintf(text, sizeof text, kGuidFormat, guid.Data1(), guid.Data2(), guid.Data3(), b[8], b[9], b[10], b[11],
                b[12], b[13], b[14], b[15]);
  return text;
}

UString GuidToWideString(const Guid& guid) { return AsciiToWide(GuidToString(guid)); }

bool StringToGuid(Guid& guid, const char* text) {
  if (!text) {
    SafeAssertFailed("t", __FILE__, __LINE__);
    return false;
  }
  unsigned int data1 = 0;
  unsigned short data2 = 0, data3 = 0;
  // %02X stores a whole unsigned int, so scanning straight into the GUID's bytes would overrun
  // them.
  unsigned int b[8] = {};
  const int fields =
      std::sscanf(text, kGuidFormat, &data1, &data2, &data3, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]);
  if (fields != 11) return false;
  guid.SetData1(data1);
  guid.SetData2(data2);
  guid.SetData3(data3);
  for (int i = 0; i < 8; ++i) guid.bytes[8 + i] = static_cast<std::uint8_t>(b[i]);
  return true;
}

// Checks only the shape: letters past F and braces pass here but not in StringToGuid.
bool IsGuidString(const char* text) {
  if (!text) return false;
  const std::size_t length = std::strlen(text);
  const char* body = text;
  if (length == 38) {
    if (text[0] != '{' || text[37] != '}') return false;
    body = text + 1;
  } else if (length != 36) {
    return false;
  }
  for (std::size_t i = 0; i < 36; ++i) {
    const char c = body[i];
    // The separators follow groups of 8, 4, 4 and 4 characters.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-' && c != ' ') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) {
      return false;
    }
  }
  return true;
}

}  // namespace Common
