/*
 * Parses a "Range" value into ranges and fits them to an entity's size. ParseRange fills first and
 * last, or length alone for a suffix; ResolveRange then completes each range to a first byte and a
 * length, which GetRanges hands out. Resolve must run before IsValid and GetRanges, and its first
 * answer is final.
 */
#include "http/byte_ranges.h"

#include <algorithm>

#include "common/optional.h"
#include "common/safe_assert.h"
#include "common/text_parse.h"
#include "http/request_utils.h"

namespace Http {

namespace {

bool ParseRange(const std::string& text, ByteRanges::Range& range) {
  const std::vector<std::string> parts = SplitString(text, '-');
  // "-5" splits into an empty part and "5", "5-" into "5" and an empty part; "1-2-3" has three
  // parts and fails.
  if (parts.size() != 2 || (parts[0].empty() && parts[1].empty())) return false;
  std::uint64_t number = 0;
  if (!parts[0].empty()) {
    if (!Common::ParseUInt64(number, parts[0].c_str(), 10)) return false;
    range.first = number;
  }
  if (!parts[1].empty()) {
    if (!Common::ParseUInt64(number, parts[1].c_str(), 10)) return false;
    if (range.first) {
      range.last = number;
    } else {
      range.length = number;
    }
  }
  return true;
}

// Fits one range to the entity; false when none of it can be served.
bool ResolveRange(ByteRanges::Range& range, std::uint64_t size) {
  if (!range.first) {
    // The last n bytes; a suffix longer than the entity takes all of it.
    const std::uint64_t length = range.length.value_or(0);
    if (length == 0 || size == 0) return false;
    range.length = std::min(length, size);
    // The last 200 of 1000 bytes start at 800; the cut above keeps the subtraction from going
    // below zero.
    range.first = size - *range.length;
    return true;
  }
  if (*range.first >= size) return false;
  if (range.last) {
    if (*range.last < *range.first) return false;
    // size is at least 1 here, because first is below it.
    if (*range.last >= size) range.last = size - 1;
    // last is inclusive, so 0-99 gives 100 bytes. After the cut it is below size, so adding 1
    // cannot overflow.
    range.length = *range.last + 1 - *range.first;
  } else {
    range.length = size - *range.first;
  }
  return true;
}

std::uint64_t Get(const std::optional<std::uint64_t>& value) {
  if (!value) Core::ThrowOptionalNull();
  return *value;
}

}  // namespace

bool ByteRanges::Resolve(std::uint64_t size) {
  if (resolved_) return *resolved_;
  // Set before the loop, so a list without ranges resolves to true; IsValid still refuses it by
  // its count.
  resolved_ = true;
  for (Range& range : ranges_) {
    if (!ResolveRange(range, size)) {
      resolved_ = false;
      break;
    }
  }
  return *resolved_;
}

bool ByteRanges::IsValid() const {
  if (!resolved_) {
    Common::SafeAssertFailed("Ranges is not resolved.", __FILE__, __LINE__);
    return false;
  }
  return *resolved_ && ranges_.size() == 1;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> ByteRanges::GetRanges() const {
  if (!IsValid()) Common::SafeAssertFailed("Ranges is not valid.", __FILE__, __LINE__);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  out.reserve(ranges_.size());
  for (const Range& range : ranges_) out.emplace_back(Get(range.first), Get(range.length));
  return out;
}

std::shared_ptr<ByteRanges> ParseByteRanges(const std::string& value) {
  if (value.empty()) return nullptr;
  const std::vector<std::string> parts = SplitString(value, '=');
  if (parts.size() != 2) return nullptr;
  std::vector<ByteRanges::Range> ranges;
  for (const std::string& text : SplitString(parts[1], ',')) {
    ByteRanges::Range range;
    if (!ParseRange(text, range)) {
      // One malformed range discards the ones already read, and the empty object that results can
      // never become valid.
      ranges.clear();
      break;
    }
    ranges.push_back(range);
  }
  return std::make_shared<ByteRanges>(std::move(ranges));
}

}  // namespace Http
