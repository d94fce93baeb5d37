// The source site given to every error: a 64-bit id, the file, the function and
// the line. A site's id is a constant of its source file plus its line, so the
// sites of one file differ by their line difference.
#pragma once

#include <cstdint>

namespace Common {

struct ErrorLocation {
  std::uint64_t id = 0;
  const char* file = nullptr;      // static lifetime or none
  const char* function = nullptr;  // static lifetime or none
  std::uint32_t line = 0;
};

// FNV-1a of the source file path (relative to the tree), shifted so that line
// numbers never reach into the next file's range.
consteval std::uint64_t SourceFileConstant(const char* path) {
  std::uint64_t hash = 14695981039346656037ull;
  for (; *path; ++path) {
    hash ^= static_cast<unsigned char>(*path);
    hash *= 1099511628211ull;
  }
  return hash << 20;
}

}  // namespace Common

// The location of the line it stands on.
#define ERROR_LOCATION                                                                            \
  (::Common::ErrorLocation{::Common::SourceFileConstant(__FILE__) + __LINE__, __FILE__, __func__, \
                           static_cast<std::uint32_t>(__LINE__)})

// A location with a given function name and line, for sites whose function and
// line are fixed by the system's error texts.
#define ERROR_LOCATION_AT(function_name, line_number)                                                         \
  (::Common::ErrorLocation{::Common::SourceFileConstant(__FILE__) + (line_number), __FILE__, (function_name), \
                           static_cast<std::uint32_t>(line_number)})
