// The process-wide bound of the engine's page cache.
#pragma once

#include <cstdint>

namespace Kelvet {
// Cache size each new connection gets: the process bound, at most 64 MiB.
uint64_t ConnectionCacheBytes();
}  // namespace Kelvet
