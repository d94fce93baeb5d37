// A four-part version number with its text "major.minor.build.revision".
#pragma once

#include <cstdint>
#include <string>

#include "common/ustring.h"

namespace Common {

class VersionInfo {
 public:
  VersionInfo(std::uint32_t major, std::uint32_t minor, std::uint32_t build, std::uint32_t revision);

  std::string GetText() const { return text_; }
  UString ToWideString() const;

 private:
  std::string text_;
  std::uint32_t major_;
  std::uint32_t minor_;
  std::uint32_t build_;
  std::uint32_t revision_;
};

}  // namespace Common
