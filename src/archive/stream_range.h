// One byte range of an item stream. A list of ranges, taken in order, says
// which bytes a reader delivers or where the successive bytes given to a
// writer go; an empty list means the whole stream from offset 0.
#pragma once

#include <cstdint>
#include <vector>

namespace ArchiveServer {

struct StreamRange {
  std::uint64_t offset = 0;
  // All ones: up to the end of the stream.
  std::uint64_t length = ~std::uint64_t{0};

  friend bool operator==(const StreamRange&, const StreamRange&) = default;
};

using StreamRanges = std::vector<StreamRange>;

// Stream ids: 0-254 binary streams (the scheme assigns them), 255 the
// properties (the item's JSON, compact, followed by one line feed).
inline constexpr std::uint8_t kPropertiesStreamId = 255;

}  // namespace ArchiveServer
