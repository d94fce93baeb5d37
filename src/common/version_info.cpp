/*
 * Formats the version text once at construction, so later calls only copy or widen it.
 */
#include "common/version_info.h"

#include <cstdio>

#include "common/utf8.h"

namespace Common {

VersionInfo::VersionInfo(std::uint32_t major, std::uint32_t minor, std::uint32_t build, std::uint32_t revision)
    : major_(major), minor_(minor), build_(build), revision_(revision) {
  // Four 10-digit numbers, three dots and the terminator need 44 bytes.
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u", major_, minor_, build_, revision_);
  text_ = buffer;
}

UString VersionInfo::ToWideString() const { return AsciiToWide(text_); }

}  // namespace Common
