/*
 * Walks byte ranges of a stream in order and maintains the list of ranges already covered. Both
 * parts take a range's end from RangeEnd, so an open-ended length does not wrap round. Clipping
 * and the gap search rely on the ascending, joined order that AddCoveredRange keeps.
 */
#include "archive/stream_range.h"

#include <algorithm>
#include <utility>

namespace ArchiveServer {

// Comparing with the maximum minus the offset avoids the overflow: offset 10 with an all-ones
// length gives the maximum, where the plain sum would wrap to 9.
std::uint64_t RangeEnd(const StreamRange& range) {
  return range.length > std::numeric_limits<std::uint64_t>::max() - range.offset
             ? std::numeric_limits<std::uint64_t>::max()
             : range.offset + range.length;
}

StreamRangeCursor::StreamRangeCursor(StreamRanges ranges)
    : ranges_(ranges.empty() ? StreamRanges{StreamRange{}} : std::move(ranges)), position_(ranges_.front().offset) {}

// Call it before Position, since the step to the next range happens only here: with {0,4} and
// {10,5}, after 4 bytes Position is 4 until Room moves it to 10 and answers 5.
std::uint64_t StreamRangeCursor::Room(std::uint64_t limit) {
  auto end = [&] { return std::min(RangeEnd(ranges_[index_]), limit); };
  while (position_ >= end() && index_ + 1 < ranges_.size()) {
    ++index_;
    position_ = ranges_[index_].offset;
  }
  return position_ < end() ? end() - position_ : 0;
}

// Adding {4,4} to {0,4} and {8,4} joins all three into {0,12}.
void AddCoveredRange(StreamRanges& covered, const StreamRange& range) {
  if (range.length == 0) return;
  std::uint64_t begin = range.offset;
  std::uint64_t end = RangeEnd(range);
  // The first range that ends at or after the new one's start: it and the
  // following ones that start at or before the new end are joined into it.
  auto first = std::find_if(covered.begin(), covered.end(),
                            [&](const StreamRange& known) { return RangeEnd(known) >= begin; });
  auto last = first;
  while (last != covered.end() && last->offset <= end) {
    begin = std::min(begin, last->offset);
    end = std::max(end, RangeEnd(*last));
    ++last;
  }
  const auto at = covered.erase(first, last);
  covered.insert(at, StreamRange{begin, end - begin});
}

void ClipCoveredRanges(StreamRanges& covered, std::uint64_t size) {
  std::erase_if(covered, [size](const StreamRange& range) { return range.offset >= size; });
  // The ranges ascend without overlaps, so only the last one can cross `size`.
  if (!covered.empty() && RangeEnd(covered.back()) > size) covered.back().length = size - covered.back().offset;
}

std::optional<StreamRange> FindFirstGap(const StreamRanges& covered, std::uint64_t size) {
  std::uint64_t position = 0;
  for (const StreamRange& range : covered) {
    if (position >= size) break;
    if (range.offset > position) return StreamRange{position, std::min(range.offset, size) - position};
    position = std::max(position, RangeEnd(range));
  }
  if (position < size) return StreamRange{position, size - position};
  return std::nullopt;
}

}  // namespace ArchiveServer
