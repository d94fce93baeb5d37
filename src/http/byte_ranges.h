// The "Range" header of a request: ParseByteRanges reads its value, Resolve
// fits the ranges to the size of what is served, and a valid result names
// exactly one range to read.
//
// The unit before "=" is not examined; each range is "a-b", "a-" or "-n"
// with numbers read by Common::ParseUInt64 (base 10). A range whose end lies
// past the entity is cut to the entity, as is a suffix longer than it; a
// range that starts at or past its end cannot be served. Objects are plain
// values owned by one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Http {

class ByteRanges {
 public:
  struct Range {
    std::optional<std::uint64_t> first;
    std::optional<std::uint64_t> last;  // inclusive
    std::optional<std::uint64_t> length;
  };

  explicit ByteRanges(std::vector<Range> ranges) : ranges_(std::move(ranges)) {}

  // Fits every range to `size` and gives true when all of them could be
  // served. Only the first call looks at the size; later calls give its answer.
  bool Resolve(std::uint64_t size);
  // True when resolved successfully to exactly one range. Before Resolve it
  // reports a failed assertion and gives false.
  bool IsValid() const;
  // (first, length) of every range; meant for valid objects (otherwise a
  // failed assertion is reported, and a range without its values throws the
  // optional-value error 0xAC0001).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> GetRanges() const;

 private:
  std::vector<Range> ranges_;
  std::optional<bool> resolved_;
};

// Null for an empty value or one that does not split into exactly two parts
// at "="; an object without ranges when any range is malformed.
std::shared_ptr<ByteRanges> ParseByteRanges(const std::string& value);

}  // namespace Http
