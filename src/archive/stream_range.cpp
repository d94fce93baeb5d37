#include "archive/stream_range.h"

#include <algorithm>
#include <utility>

namespace ArchiveServer {

std::uint64_t RangeEnd(const StreamRange& range) {
  return range.length > std::numeric_limits<std::uint64_t>::max() - range.offset
             ? std::numeric_limits<std::uint64_t>::max()
             : range.offset + range.length;
}

StreamRangeCursor::StreamRangeCursor(StreamRanges ranges)
    : ranges_(ranges.empty() ? StreamRanges{StreamRange{}} : std::move(ranges)), position_(ranges_.front().offset) {}

std::uint64_t StreamRangeCursor::Room(std::uint64_t limit) {
  auto end = [&] { return std::min(RangeEnd(ranges_[index_]), limit); };
  while (position_ >= end() && index_ + 1 < ranges_.size()) {
    ++index_;
    position_ = ranges_[index_].offset;
  }
  return position_ < end() ? end() - position_ : 0;
}

}  // namespace ArchiveServer
