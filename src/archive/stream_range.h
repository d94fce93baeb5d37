// One byte range of an item stream. A list of ranges, taken in order, says
// which bytes a reader delivers or where the successive bytes given to a
// writer go; an empty list means the whole stream from offset 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace ArchiveServer {

struct StreamRange {
  std::uint64_t offset = 0;
  // All ones: up to the end of the stream.
  std::uint64_t length = ~std::uint64_t{0};

  friend bool operator==(const StreamRange&, const StreamRange&) = default;
};

using StreamRanges = std::vector<StreamRange>;

// offset + length, saturated at the largest position.
std::uint64_t RangeEnd(const StreamRange& range);

// Walks a list of ranges in order: where the next byte goes or comes from and
// how many bytes are left before the current range ends. Readers and writers
// of item streams share it.
class StreamRangeCursor {
 public:
  // An empty list is the whole stream from offset 0.
  explicit StreamRangeCursor(StreamRanges ranges);

  // Moves past the ranges that end at or below `limit` and answers how many
  // bytes the current range still holds below `limit`; 0 once the last range
  // is used up.
  std::uint64_t Room(std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());
  std::uint64_t Position() const { return position_; }
  void Consume(std::uint64_t count) { position_ += count; }
  const StreamRanges& Ranges() const { return ranges_; }

 private:
  StreamRanges ranges_;
  std::size_t index_ = 0;
  std::uint64_t position_;
};

// Covered ranges: the bytes of a stream written so far, as a list of finite
// ranges kept ascending, without overlaps and with adjacent ones joined.
//
// Adds the finite `range` (an empty one changes nothing).
void AddCoveredRange(StreamRanges& covered, const StreamRange& range);
// Keeps what lies below `size`.
void ClipCoveredRanges(StreamRanges& covered, std::uint64_t size);
// The first range of [0, size) that `covered` leaves out; none when whole.
std::optional<StreamRange> FindFirstGap(const StreamRanges& covered, std::uint64_t size);

// Stream ids: 0-254 binary streams (the scheme assigns them), 255 the
// properties (the item's JSON, compact, followed by one line feed).
inline constexpr std::uint8_t kPropertiesStreamId = 255;

}  // namespace ArchiveServer
