// Bytes left where a file holds them instead of copied into memory: the
// extents of an open file, in order, which the region keeps open and
// unchanged for as long as it lives. A writer of such bytes hands the region
// on (an HTTP answer sends it with sendfile(2)); one that cannot reads them.
#pragma once

#include <cstdint>
#include <span>

#include "common/non_copyable.h"

namespace Common {

class FileRegion : public NonCopyable {
 public:
  struct Extent {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };

  virtual ~FileRegion() = default;
  // The open file; valid while the region lives.
  virtual int Descriptor() const = 0;
  virtual std::span<const Extent> Extents() const = 0;

  // The bytes of all extents.
  std::uint64_t Size() const {
    std::uint64_t size = 0;
    for (const Extent& extent : Extents()) size += extent.length;
    return size;
  }
};

}  // namespace Common
