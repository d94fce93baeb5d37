// GUID values: 16 bytes holding a 32-bit and two 16-bit numbers (stored
// little-endian) and 8 single bytes. The text form is 36 upper-case hex
// characters, "%08X-%04hX-%04hX-%02X%02X-%02X%02X%02X%02X%02X%02X" of the
// three numbers and the 8 bytes, without braces.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/ustring.h"

namespace Common {

struct LittleEndian;

template <typename ByteOrder>
struct GuidTemplate;

template <>
struct GuidTemplate<LittleEndian> {
  std::array<std::uint8_t, 16> bytes{};

  std::uint32_t Data1() const;
  std::uint16_t Data2() const;
  std::uint16_t Data3() const;
  void SetData1(std::uint32_t value);
  void SetData2(std::uint16_t value);
  void SetData3(std::uint16_t value);

  friend bool operator==(const GuidTemplate&, const GuidTemplate&) = default;
};

using Guid = GuidTemplate<LittleEndian>;

// A random version-4 GUID from the kernel's random source. `flag` must be 0.
// False (GUID untouched on a bad flag) when no random bytes could be had.
bool GenerateGuid(Guid& guid, int flag);

std::string GuidToString(const Guid& guid);
UString GuidToWideString(const Guid& guid);

// Reads the text form as sscanf does (lower-case digits, leading blanks,
// shorter groups and trailing characters are accepted). True, with the GUID
// stored, when all 11 fields were read; a null text is reported and refused.
bool StringToGuid(Guid& guid, const char* text);

// True for "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", optionally in braces, where
// x is an ASCII letter or digit and each separator a '-' or a blank.
bool IsGuidString(const char* text);

}  // namespace Common
